// A fingerprint as one 64-bit number that orders fingerprints as they are
// ordered (frame in bits 32..47, hash below), so that merging compares and
// moves one register. On a little-endian machine its low six bytes are also
// the first six bytes of a Fingerprint and the packed record, so loading,
// storing and packing are single 8-byte moves.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "extractor/fingerprint.h"
#include "landmarks/peak_types.h"

namespace sonmark {

inline constexpr uint64_t kKeyMask = (uint64_t{1} << 48) - 1;
// Above every fingerprint's key (hashes are below 2^22): ends a run of keys
// so that a merge needs no test for an exhausted run.
inline constexpr uint64_t kEndKey = ~uint64_t{0};

inline constexpr bool kLittleEndian = std::endian::native == std::endian::little;
static_assert(sizeof(Fingerprint) == 8);

inline uint64_t loadKey(const Fingerprint& f) {
    if constexpr (kLittleEndian) {
        uint64_t bits;
        std::memcpy(&bits, &f, sizeof bits);  // the padding's bytes are masked off
        return bits & kKeyMask;
    } else {
        return f.orderKey();
    }
}

inline void storeKey(uint64_t key, Fingerprint* to) {
    if constexpr (kLittleEndian) {
        std::memcpy(to, &key, sizeof key);
    } else {
        *to = {static_cast<uint32_t>(key), static_cast<uint16_t>(key >> 32)};
    }
}

// The outcome of a comparison as a number the compiler cannot see through.
// gcc turns some selects and advances that depend on a comparison into
// branches, and on the merge's and the pairs' order, which is a coin toss,
// those miss about every other time.
inline uint64_t asOpaqueNumber(bool condition) {
    uint64_t value = condition;
#if defined(__GNUC__)
    asm("" : "+r"(value));
#endif
    return value;
}

inline uint64_t fingerprintKey(const PeakPair& pair) { return uint64_t{pair.anchorFrame} << 32 | composeHash(pair); }

}  // namespace sonmark
