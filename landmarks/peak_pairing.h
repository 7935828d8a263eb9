// Pairs each peak (the anchor) with the two strongest peaks 1..24 rows after
// it and 75 bins below to 74 bins above it, leaving out its own bin.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "landmarks/peak_list.h"
#include "landmarks/peak_types.h"
#include "spectral/kernel_set.h"

namespace sonmark {

inline constexpr int kPairLookAhead = 24;   // rows after the anchor that hold targets
inline constexpr int kBinsBelow = 75;       // target window: anchor bin - 75 ...
inline constexpr int kBinsAbove = 74;       // ... to anchor bin + 74
inline constexpr int kTargetsPerAnchor = 2;

// Pairs the anchors of rows 0..R-25 of peakRows (R = peakRows.rowCount());
// row d is frame frameBase + d. Appends the pairs to out ordered by anchor
// row, anchor bin, then stronger target first (earlier row, then lower bin,
// on equal power). Returns the number of anchor rows, max(R - 24, 0); the
// caller then drops that many rows from the front of the list.
int pairPeaks(const PeakList& peakRows, uint32_t frameBase, std::vector<PeakPair>& out,
              KernelSet set = bestKernelSet());

// The same for rows of cells (every cell with its flag).
int pairPeaks(std::span<const PeakRow> peakRows, uint32_t frameBase, std::vector<PeakPair>& out);

// The kernels of each family (the vector ones only called where the
// processor has them).
int pairPeaksPortable(const PeakList& peakRows, uint32_t frameBase, std::vector<PeakPair>& out);
int pairPeaksAvx2(const PeakList& peakRows, uint32_t frameBase, std::vector<PeakPair>& out);
int pairPeaksAvx512(const PeakList& peakRows, uint32_t frameBase, std::vector<PeakPair>& out);

}  // namespace sonmark
