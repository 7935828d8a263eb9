// Peak rows in sparse form: for each row only its peaks, in ascending bin
// order. Pairing looks at peaks alone, and a row of real audio holds a few
// dozen at most of its 492 cells, so this is what peak picking produces and
// what pairing carries between calls.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <memory>
#include <span>

#include "landmarks/peak_types.h"

namespace sonmark {

struct Peak {
    double power;
    int32_t bin;  // channel bin, 20..511
    int32_t row;  // the row of the list it stands in
};

class PeakList {
public:
    static constexpr int kPeakBins = kChannelBins - kLowestPeakBin;
    // Entries past the last peak that a vector kernel may read (and ignore).
    static constexpr int kReadPad = 32;

    // Room for maxRows rows with every bin a peak (equal powers can make it
    // so), allocated once; pages that are never written cost no memory.
    explicit PeakList(int maxRows)
        : maxRows_(maxRows),
          rowEnd_(std::make_unique<int32_t[]>(static_cast<size_t>(maxRows))),
          peaks_(std::make_unique_for_overwrite<Peak[]>(static_cast<size_t>(maxRows) * kPeakBins)),
          bins_(std::make_unique_for_overwrite<int16_t[]>(static_cast<size_t>(maxRows) * kPeakBins + kReadPad)),
          powers_(std::make_unique_for_overwrite<double[]>(static_cast<size_t>(maxRows) * kPeakBins + kReadPad)) {}

    int rowCount() const { return rowCount_; }
    // Peaks of rows first..last-1 stand at rowBegin(first)..rowBegin(last)-1,
    // row by row, bins ascending within a row.
    int32_t rowBegin(int r) const { return r == 0 ? 0 : rowEnd_[r - 1]; }
    std::span<const Peak> row(int r) const {
        const int32_t begin = rowBegin(r);
        return {peaks_.get() + begin, static_cast<size_t>(rowEnd_[r] - begin)};
    }
    const Peak* peaks() const { return peaks_.get(); }
    // The bins of peaks(), as 16-bit numbers for vector comparisons; a kernel
    // may read up to kReadPad entries beyond the last peak.
    const int16_t* bins() const { return bins_.get(); }
    // The powers of peaks(), one after another, for vector loads (the same
    // read pad).
    const double* powers() const { return powers_.get(); }

    void clear() { rowCount_ = 0, open_ = 0; }

    // Rows are appended one at a time: add its peaks, then close it.
    void add(int32_t bin, double power) {
        const int32_t at = size();
        peaks_[at] = {power, bin, rowCount_};
        bins_[at] = static_cast<int16_t>(bin);
        powers_[at] = power;
        ++open_;
    }
    void closeRow() {
        assert(rowCount_ < maxRows_);
        rowEnd_[rowCount_] = size();
        ++rowCount_;
        open_ = 0;
    }

    // Removes the first rows; the others move to the front.
    void dropFront(int rows) {
        if (rows <= 0) return;
        const int32_t first = rowEnd_[rows - 1];
        const int32_t end = size();
        for (int32_t k = first; k < end; ++k) {
            peaks_[k - first] = {peaks_[k].power, peaks_[k].bin, peaks_[k].row - rows};
            bins_[k - first] = bins_[k];
            powers_[k - first] = powers_[k];
        }
        for (int r = rows; r < rowCount_; ++r) rowEnd_[r - rows] = rowEnd_[r] - first;
        rowCount_ -= rows;
    }

private:
    int32_t size() const { return (rowCount_ == 0 ? 0 : rowEnd_[rowCount_ - 1]) + open_; }

    [[maybe_unused]] int maxRows_;  // checked by assertions only
    int32_t rowCount_ = 0;
    int32_t open_ = 0;  // peaks added to the row not yet closed
    std::unique_ptr<int32_t[]> rowEnd_;
    std::unique_ptr<Peak[]> peaks_;
    std::unique_ptr<int16_t[]> bins_;
    std::unique_ptr<double[]> powers_;
};

}  // namespace sonmark
