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
};

class PeakList {
public:
    static constexpr int kPeakBins = kChannelBins - kLowestPeakBin;

    // Room for maxRows rows with every bin a peak (equal powers can make it
    // so), allocated once; pages that are never written cost no memory.
    explicit PeakList(int maxRows)
        : maxRows_(maxRows),
          rowEnd_(std::make_unique<int32_t[]>(static_cast<size_t>(maxRows))),
          peaks_(std::make_unique_for_overwrite<Peak[]>(static_cast<size_t>(maxRows) * kPeakBins)) {}

    int rowCount() const { return rowCount_; }
    std::span<const Peak> row(int r) const {
        const int32_t begin = r == 0 ? 0 : rowEnd_[r - 1];
        return {peaks_.get() + begin, static_cast<size_t>(rowEnd_[r] - begin)};
    }

    void clear() { rowCount_ = 0, open_ = 0; }

    // Rows are appended one at a time: add its peaks, then close it.
    void add(int32_t bin, double power) { peaks_[size()] = {power, bin}, ++open_; }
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
        std::copy(peaks_.get() + first, peaks_.get() + end, peaks_.get());
        for (int r = rows; r < rowCount_; ++r) rowEnd_[r - rows] = rowEnd_[r] - first;
        rowCount_ -= rows;
    }

private:
    int32_t size() const { return (rowCount_ == 0 ? 0 : rowEnd_[rowCount_ - 1]) + open_; }

    [[maybe_unused]] int maxRows_;  // checked by assertions only
    int rowCount_ = 0;
    int32_t open_ = 0;  // peaks added to the row not yet closed
    std::unique_ptr<int32_t[]> rowEnd_;
    std::unique_ptr<Peak[]> peaks_;
};

}  // namespace sonmark
