#include "landmarks/peak_pairing.h"

#include <algorithm>

namespace sonmark {

namespace {

struct TargetCandidate {
    double power;
    int32_t row;
    int32_t bin;
};

}  // namespace

int pairPeaks(const PeakList& peaks, uint32_t frameBase, std::vector<PeakPair>& out) {
    const int rowCount = peaks.rowCount();
    const int anchorRows = std::max(rowCount - kPairLookAhead, 0);

    for (int d = 0; d < anchorRows; ++d) {
        const auto anchorFrame = static_cast<uint16_t>(frameBase + static_cast<uint32_t>(d));
        // Per target row, the first peak not below the window of the current
        // anchor. Anchors come in ascending bins, so these only move forward.
        size_t from[kPairLookAhead] = {};
        for (const Peak& anchor : peaks.row(d)) {
            const int i = anchor.bin;
            const int firstBin = std::max(i - kBinsBelow, kLowestPeakBin);
            const int lastBin = std::min(i + kBinsAbove, kChannelBins - 1);
            // Keep the two best candidates in the order of a stable sort by
            // power, greater first: a later candidate (next row, or higher
            // bin in the same row) displaces an earlier one only when
            // strictly stronger.
            TargetCandidate best[kTargetsPerAnchor]{};
            int found = 0;
            for (int k = 0; k < kPairLookAhead; ++k) {
                const int r = d + 1 + k;
                const std::span<const Peak> row = peaks.row(r);
                size_t at = from[k];
                while (at < row.size() && row[at].bin < firstBin) ++at;
                from[k] = at;
                for (; at < row.size() && row[at].bin <= lastBin; ++at) {
                    if (row[at].bin == i) continue;
                    const TargetCandidate c{row[at].power, r, row[at].bin};
                    if (found == 0 || c.power > best[0].power) {
                        best[1] = best[0];
                        best[0] = c;
                        found = std::min(found + 1, kTargetsPerAnchor);
                    } else if (found == 1 || c.power > best[1].power) {
                        best[1] = c;
                        found = kTargetsPerAnchor;
                    }
                }
            }
            for (int s = 0; s < found; ++s) {
                out.push_back({anchorFrame, static_cast<int16_t>(i), static_cast<int16_t>(best[s].bin),
                               static_cast<int16_t>(best[s].row - d)});
            }
        }
    }
    return anchorRows;
}

int pairPeaks(std::span<const PeakRow> peakRows, uint32_t frameBase, std::vector<PeakPair>& out) {
    PeakList peaks(static_cast<int>(peakRows.size()));
    for (const PeakRow& row : peakRows) {
        for (int i = kLowestPeakBin; i < kChannelBins; ++i) {
            if (row[i].isPeak) peaks.add(i, row[i].power);
        }
        peaks.closeRow();
    }
    return pairPeaks(peaks, frameBase, out);
}

}  // namespace sonmark
