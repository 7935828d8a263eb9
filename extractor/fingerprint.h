// A landmark fingerprint and how a peak pair becomes one.
#pragma once

#include <cstdint>

#include "landmarks/peak_types.h"

namespace sonmark {

struct Fingerprint {
    uint32_t hash;
    uint16_t frame;  // anchor frame modulo 65536

    friend constexpr bool operator==(const Fingerprint&, const Fingerprint&) = default;
    // Frame, then hash: one comparison of a 64-bit key, without branches.
    constexpr uint64_t orderKey() const { return uint64_t{frame} << 32 | hash; }
    friend constexpr bool operator<(const Fingerprint& a, const Fingerprint& b) { return a.orderKey() < b.orderKey(); }
};

// Bits 13..21: anchor bin (20..511); bits 5..12: bin offset + 75 (0..149);
// bits 0..4: frame delta (1..24). Every hash is below 2^22. The channel is
// not recorded: equal pairs of the two channels give one fingerprint.
constexpr uint32_t composeHash(const PeakPair& pair) {
    const int32_t value = (int32_t{pair.anchorBin} * 255 + int32_t{pair.targetBin} + 75) * 32 +
                          int32_t{pair.frameDelta};
    return static_cast<uint32_t>(value);
}

constexpr Fingerprint makeFingerprint(const PeakPair& pair) {
    return {composeHash(pair), pair.anchorFrame};
}

}  // namespace sonmark
