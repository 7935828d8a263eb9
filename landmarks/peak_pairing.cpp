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

int pairPeaks(std::span<const PeakRow> peakRows, uint32_t frameBase, std::vector<PeakPair>& out) {
    const int rowCount = static_cast<int>(peakRows.size());
    const int anchorRows = std::max(rowCount - kPairLookAhead, 0);

    for (int d = 0; d < anchorRows; ++d) {
        const auto anchorFrame = static_cast<uint16_t>(frameBase + static_cast<uint32_t>(d));
        for (int i = kLowestPeakBin; i < kChannelBins; ++i) {
            if (!peakRows[d][i].isPeak) continue;
            // Keep the two best candidates in the order of a stable sort by
            // power, greater first: a later candidate displaces an earlier
            // one only when strictly stronger.
            TargetCandidate best[kTargetsPerAnchor]{};
            int found = 0;
            const int firstBin = std::max(i - kBinsBelow, kLowestPeakBin);
            const int lastBin = std::min(i + kBinsAbove, kChannelBins - 1);
            for (int r = d + 1; r <= d + kPairLookAhead; ++r) {
                const PeakRow& row = peakRows[r];
                for (int k = firstBin; k <= lastBin; ++k) {
                    if (!row[k].isPeak || k == i) continue;
                    const TargetCandidate c{row[k].power, r, k};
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

}  // namespace sonmark
