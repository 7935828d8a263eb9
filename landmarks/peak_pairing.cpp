#include "landmarks/peak_pairing.h"

#include <algorithm>
#include <cstdint>

#include "landmarks/strongest_targets.h"

namespace sonmark {

int pairPeaks(const PeakList& peaks, uint32_t frameBase, std::vector<PeakPair>& out, KernelSet set) {
    if (set == KernelSet::kAvx512 && kernelSetSupported(set)) return pairPeaksAvx512(peaks, frameBase, out);
    if (set == KernelSet::kAvx2 && kernelSetSupported(set)) return pairPeaksAvx2(peaks, frameBase, out);
    return pairPeaksPortable(peaks, frameBase, out);
}

// The targets of every anchor of row d are among the peaks of rows d + 1 to
// d + 24, which stand one after another in the list, in the order they are
// collected: each anchor looks at all of them and keeps those in its bins.
// A row of music holds one or two peaks, so that is a few dozen entries,
// and no window sorted by bin needs keeping up.
int pairPeaksPortable(const PeakList& peaks, uint32_t frameBase, std::vector<PeakPair>& out) {
    const int anchorRows = std::max(peaks.rowCount() - kPairLookAhead, 0);
    const Peak* all = peaks.peaks();
    for (int d = 0; d < anchorRows; ++d) {
        const auto anchorFrame = static_cast<uint16_t>(frameBase + static_cast<uint32_t>(d));
        const int32_t first = peaks.rowBegin(d + 1), end = peaks.rowBegin(d + 1 + kPairLookAhead);
        for (const Peak& anchor : peaks.row(d)) {
            const int32_t i = anchor.bin, lowest = i - kBinsBelow;
            StrongestTargets best;
            for (int32_t k = first; k < end; ++k) {
                const int32_t bin = all[k].bin;
                if (static_cast<uint32_t>(bin - lowest) <= uint32_t{kBinsBelow + kBinsAbove} && bin != i) {
                    best.consider(all, k);
                }
            }
            best.emit(all, anchorFrame, d, i, out);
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
