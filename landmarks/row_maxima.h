// Sliding maxima of channel rows in single precision, the prefilter of the
// vector peak finder, and the few rows of them that one call of a channel
// hands to the next.
//
// Rounding to float is monotone, so a float greater than a cell's float
// belongs to a greater power: a cell with a greater float within its reach
// in its own row, or within 16 bins in a neighbouring row, is no peak.
#pragma once

#include <algorithm>
#include <array>

#include "landmarks/peak_types.h"

namespace sonmark {

// One row: the cells as floats, and the maxima over 33 bins (reach 16) and
// over 41 bins (reach 20) around each, cut at the row's ends, for bins
// kFrom..kTo-1. The cells are padded with zeros, which are below every
// power that can be a peak.
struct RowMaxima {
    static constexpr int kPad = 48;
    static constexpr int kFrom = 16, kTo = 520;  // the bins peak finding reads, in whole vectors
    static constexpr int kSize = kChannelBins + 2 * kPad;

    RowMaxima() {
        std::fill(cells_, cells_ + kPad, 0.0f);
        std::fill(cells_ + kPad + kChannelBins, std::end(cells_), 0.0f);
    }

    const float* cells() const { return cells_ + kPad; }  // the row in float
    const float* reach16() const { return reach16_ + kPad; }
    const float* reach20() const { return reach20_ + kPad; }

    alignas(32) float cells_[kSize];
    alignas(32) float reach16_[kSize];
    alignas(32) float reach20_[kSize];
};

// Computes the maxima of row (AVX2; only called where the processor has it).
void computeRowMaximaAvx2(const double* row, RowMaxima& maxima);

// The maxima of the rows next to the row being judged, row r in slot
// (r + shift) mod 3. A call of a channel ends with the maxima of its rows
// count - 6 and count - 5 computed; the caller keeps the last ten rows in
// front of the next call, where they are rows 4 and 5, the first two that
// call needs. Renumbering the slots hands them over.
class RowMaximaCarry {
public:
    // Forgets the rows held (a new stream, or rows that are not kept).
    void clear() { holdsFirstRows_ = false; }
    // True when slots of(4) and of(5) hold the maxima of the call's rows 4 and 5.
    bool holdsFirstRows() const { return holdsFirstRows_; }
    RowMaxima& of(int row) { return slots_[static_cast<size_t>((row + shift_) % 3)]; }
    // After a call of count rows: its rows count - 6 and count - 5 become rows 4 and 5.
    void handOver(int count) {
        shift_ = (shift_ + count - 10) % 3;
        holdsFirstRows_ = true;
    }

private:
    std::array<RowMaxima, 3> slots_;
    int shift_ = 0;
    bool holdsFirstRows_ = false;
};

}  // namespace sonmark
