// How a clip's spectrum agrees with a reference stretch it is aligned with,
// at the reference's spectral peaks (the library's own peak rule). Used to
// check answers near the threshold: see cli/match_verifier.h.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonmark::plot {

struct PeakLevels {
    // Per peak of the reference (frames both excerpts hold, both grids), in
    // dB: its power, the clip's power in that cell, and the clip's floor in
    // that bin (the median over the clip's frames of that grid).
    struct Cell {
        double referenceDb = 0;
        double clipDb = 0;
        double clipFloorDb = 0;
    };
    std::vector<Cell> cells;
    int64_t clipPeaks = 0;
    // Clip peaks with a reference peak within one column (half a hop) and
    // one FFT bin, and how many such coincidences chance alone would give,
    // from the reference's peak density per bin.
    int64_t coincidentPeaks = 0;
    double chanceCoincidences = 0;
};

// clip and reference start at the same moment of the music (the reference
// cut at the matched offset); both at the index's rate.
PeakLevels comparePeakLevels(std::span<const int16_t> clip, std::span<const int16_t> reference);

}  // namespace sonmark::plot
