// Pairs each peak (the anchor) with the two strongest peaks 1..24 rows after
// it and 75 bins below to 74 bins above it, leaving out its own bin.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "landmarks/peak_list.h"
#include "landmarks/peak_types.h"

namespace sonmark {

inline constexpr int kPairLookAhead = 24;   // rows after the anchor that hold targets
inline constexpr int kBinsBelow = 75;       // target window: anchor bin - 75 ...
inline constexpr int kBinsAbove = 74;       // ... to anchor bin + 74
inline constexpr int kTargetsPerAnchor = 2;

// The peaks of the 24 rows after an anchor row, ordered by bin (then row),
// kept from one anchor row to the next, and from one call to the next: at
// the end of a call it holds the rows that are carried, which are the first
// 24 of the next call's list. Room for every bin of every row is allocated
// once; pages never written cost no memory.
class TargetWindow {
public:
    struct Target {
        double power;
        int32_t row;
        int32_t bin;
    };

    TargetWindow();
    // Forgets the rows held (a new stream, or rows that no longer match).
    void clear() { valid_ = false; }
    // True when the window holds rows 0..23 of the list about to be paired.
    bool holdsFirstRows() const { return valid_; }
    // Makes the window hold rows first..first+23 of peaks.
    void fill(const PeakList& peaks, int first);
    // Moves the window one row on: drops row first, takes in row first + 24.
    void advance(const PeakList& peaks, int first);
    // The rows first.. are renumbered from 0: the list drops its first rows.
    void renumber(int first);
    const Target* begin() const { return targets_.get(); }
    const Target* end() const { return targets_.get() + size_; }

private:
    // Every bin of 24 rows, and of the row coming in.
    static constexpr size_t kCapacity = size_t{kPairLookAhead + 1} * PeakList::kPeakBins;
    std::unique_ptr<Target[]> targets_;
    std::unique_ptr<Target[]> spare_;  // where advance() merges to; the two swap
    size_t size_ = 0;
    bool valid_ = false;
};

// Pairs the anchors of rows 0..R-25 of peakRows (R = peakRows.rowCount());
// row d is frame frameBase + d. Appends the pairs to out ordered by anchor
// row, anchor bin, then stronger target first (earlier row, then lower bin,
// on equal power). Returns the number of anchor rows, max(R - 24, 0); the
// caller then drops that many rows from the front of the list, and window
// holds the first 24 rows of what is left.
int pairPeaks(const PeakList& peakRows, uint32_t frameBase, std::vector<PeakPair>& out, TargetWindow& window);
// The same with a window of its own (allocated per call).
int pairPeaks(const PeakList& peakRows, uint32_t frameBase, std::vector<PeakPair>& out);

// The same for rows of cells (every cell with its flag).
int pairPeaks(std::span<const PeakRow> peakRows, uint32_t frameBase, std::vector<PeakPair>& out);

}  // namespace sonmark
