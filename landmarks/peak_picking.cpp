/*
 * Expands the sparse peak list from findPeaks into full rows of flagged cells, for callers that
 * want every bin's power.
 */
#include "landmarks/peak_picking.h"

#include <algorithm>
#include <cassert>

#include "landmarks/peak_finding.h"

namespace sonmark {

void pickPeaks(std::span<const ChannelRow> rows, std::span<uint8_t> /*mask*/, std::span<PeakRow> out) {
    const int count = static_cast<int>(rows.size());
    assert(count > 2 * kPeakContextRows);
    assert(out.size() >= static_cast<size_t>(count - 2 * kPeakContextRows));

    PeakList peaks(count - 2 * kPeakContextRows);
    findPeaks(rows, peaks);
    // With 12 rows, t takes 5 and 6, filling out[0] and out[1].
    for (int t = kPeakContextRows; t < count - kPeakContextRows; ++t) {
        PeakRow& row = out[t - kPeakContextRows];
        std::fill(row.begin(), row.begin() + kLowestPeakBin, PeakCell{});
        // Clears flags left in a reused out; the next loop only sets them.
        for (int i = kLowestPeakBin; i < kChannelBins; ++i) row[i] = {false, rows[t][i]};
        for (const Peak& peak : peaks.row(t - kPeakContextRows)) row[peak.bin].isPeak = true;
    }
}

}  // namespace sonmark
