// What a record's hash says about its peak pair: the inverse of the hash
// composition in extractor/fingerprint.h.
#pragma once

#include <cstdint>

namespace sonmark::plot {

struct PairGeometry {
    int anchorBin = 0;   // channel bin 20..511
    int targetBin = 0;   // channel bin, anchorBin - 75 .. anchorBin + 74
    int frameDelta = 0;  // 1..24
};

constexpr PairGeometry decodeHash(uint32_t hash) {
    const int anchor = static_cast<int>(hash >> 13);
    const int offset = static_cast<int>((hash >> 5) & 0xFFu) - 75;
    return {anchor, anchor + offset, static_cast<int>(hash & 31u)};
}

}  // namespace sonmark::plot
