// Deterministic sample streams and block plans shared by the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonmark::testing {

// The reference stream: an LCG noise floor, two sawtooth ramps and a burst
// every 3001 samples, clipped to 16 bits.
std::vector<int16_t> lcgStream(size_t count);

// Tones with a rhythmic envelope, a chirp and noise bursts: music-like input
// with peaks that move in time and frequency.
std::vector<int16_t> musicLikeStream(size_t count, uint32_t seed);

// Samples in -2..2 with rare small blips: most powers fall below the peak floor.
std::vector<int16_t> nearSilenceStream(size_t count, uint32_t seed);

// A named way of cutting a stream into blocks; the sizes cover the stream.
struct BlockPlan {
    std::string name;
    std::vector<int32_t> sizes;
};

std::vector<BlockPlan> blockPlans(size_t streamLength);

}  // namespace sonmark::testing
