#include "landmarks/peak_picking.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

namespace sonmark {

namespace {
constexpr int kReachInRow = 20;     // bins of reach at row distance 0
constexpr int kReachShrink = 4;     // reach lost per row of distance
}  // namespace

void pickPeaks(std::span<const ChannelRow> rows, std::span<uint8_t> mask, std::span<PeakRow> out) {
    const int count = static_cast<int>(rows.size());
    const int n = kChannelBins;
    assert(count > 2 * kPeakContextRows);
    assert(mask.size() >= static_cast<size_t>(count) * n);
    assert(out.size() >= static_cast<size_t>(count - 2 * kPeakContextRows));

    // A set flag means "may still be a peak". A cell's scan stops at the
    // first strictly greater neighbour and clears every strictly smaller one
    // it meets, so those skip their own scan. Only strict comparisons clear
    // a flag, so the walk order changes the work, never the result.
    for (int t = 0; t < count; ++t) {
        uint8_t* m = mask.data() + static_cast<size_t>(t) * n;
        std::fill(m, m + kLowestPeakBin, uint8_t{0});
        std::fill(m + kLowestPeakBin, m + n, uint8_t{1});
    }

    for (int t = kPeakContextRows; t < count - kPeakContextRows; ++t) {
        for (int i = kLowestPeakBin; i < n; ++i) {
            uint8_t& flag = mask[static_cast<size_t>(t) * n + i];
            const double p = rows[t][i];
            if (!flag || !(p > kPeakFloor)) {
                flag = 0;
                continue;
            }
            for (int r = t - kPeakContextRows; r <= t + kPeakContextRows && flag; ++r) {
                const int reach = kReachInRow - kReachShrink * std::abs(r - t);
                const int last = std::min(i + reach, n - 1);
                uint8_t* m = mask.data() + static_cast<size_t>(r) * n;
                for (int j = std::max(i - reach, 0); j <= last; ++j) {
                    const double q = rows[r][j];
                    if (p > q) {
                        m[j] = 0;
                    } else if (p < q) {
                        flag = 0;
                        break;
                    }
                }
            }
        }
    }

    for (int t = kPeakContextRows; t < count - kPeakContextRows; ++t) {
        PeakRow& row = out[t - kPeakContextRows];
        const uint8_t* m = mask.data() + static_cast<size_t>(t) * n;
        std::fill(row.begin(), row.begin() + kLowestPeakBin, PeakCell{});
        for (int i = kLowestPeakBin; i < n; ++i) {
            row[i] = {m[i] != 0, rows[t][i]};
        }
    }
}

}  // namespace sonmark
