// One fingerprint record with its frame unwrapped to the full stream position.
#ifndef SONMARK_INDEX_LANDMARK_H
#define SONMARK_INDEX_LANDMARK_H

#include <cstdint>

namespace sonmark::index {

// The library numbers frames modulo 65536; tracks longer than that (about
// 70 minutes at 8000 samples per second) would alias, so the index keeps
// the full frame number.
struct Landmark {
    uint32_t frame = 0;
    uint32_t hash = 0;
    friend bool operator==(const Landmark &, const Landmark &) = default;
};

// Frames are 2048 samples at a hop of 512, whatever the rate.
inline constexpr int kHopSamples = 512;

} // namespace sonmark::index

#endif
