// Spectral peaks: cells above a floor that no cell of their diamond-shaped
// neighbourhood exceeds (5 rows either way; 20 bins in the own row, 4 fewer
// per row of distance).
#pragma once

#include <cstdint>
#include <span>

#include "landmarks/peak_types.h"

namespace sonmark {

inline constexpr int kPeakContextRows = 5;   // rows of context on each side of a judged row
inline constexpr double kPeakFloor = 0.0001; // a peak's power must be strictly above this

// Judges rows 5..count-6 of rows (count > 10) and writes them, in order, to
// out (count - 10 rows). mask is not used any more (the rule is tested
// directly, see peak_finding.h); it stays for existing callers. Cells
// 0..19 of the output are {false, 0.0}; the others hold the flag and power.
void pickPeaks(std::span<const ChannelRow> rows, std::span<uint8_t> mask, std::span<PeakRow> out);

}  // namespace sonmark
