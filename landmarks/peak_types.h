// Rows of one bin channel, as peak picking and pairing see them.
#pragma once

#include <array>
#include <cstdint>

namespace sonmark {

inline constexpr int kChannelBins = 512;    // one of the two interleaved halves of 1024 bins
inline constexpr int kLowestPeakBin = 20;   // channel bins below this are never peaks

using ChannelRow = std::array<double, kChannelBins>;

struct PeakCell {
    bool isPeak = false;
    double power = 0.0;
};

using PeakRow = std::array<PeakCell, kChannelBins>;

// One anchor/target pair. anchorFrame is the anchor's frame modulo 65536;
// bins are channel bins 20..511 with targetBin - anchorBin in -75..74, never
// 0; frameDelta is 1..24.
struct PeakPair {
    uint16_t anchorFrame;
    int16_t anchorBin;
    int16_t targetBin;
    int16_t frameDelta;
};

}  // namespace sonmark
