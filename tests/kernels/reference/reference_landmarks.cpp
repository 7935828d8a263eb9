/*
 * Picks the local maxima of a grid of powers, then joins each to at most two of the strongest
 * peaks that follow it. The PeakRows that pickPeaks returns is the form pairPeaks reads. Rows
 * without full context are left out: the five at either end yield no peaks, and the last 24 peak
 * rows yield no anchors.
 */
#include "reference/reference_landmarks.h"

#include <algorithm>
#include <cstdlib>

namespace sonmark::reference {

PeakRows pickPeaks(const PowerRows& rows) {
    const int count = static_cast<int>(rows.size());
    const int n = 512;
    std::vector<std::vector<bool>> mask(count, std::vector<bool>(n));
    for (auto& row : mask) {
        for (int i = 20; i < n; ++i) row[i] = true;
    }
    for (int t = 5; t <= count - 6; ++t) {
        for (int i = 20; i < n; ++i) {
            const double p = rows[t][i];
            if (!mask[t][i] || !(p > 0.0001)) {
                mask[t][i] = false;
                continue;
            }
            bool beaten = false;
            for (int r = std::max(t - 5, 0); r <= std::min(t + 5, count - 1) && !beaten; ++r) {
                // The reach is 20 bins in the cell's own row and 4 fewer for each row away, down
                // to 0 five rows off. Bins below 20 are compared too: they can beat a cell but
                // never become peaks.
                const int w = 4 * (5 - std::abs(r - t));
                for (int j = std::max(i - w, 0); j <= std::min(i + w, n - 1); ++j) {
                    // Equal powers take neither branch, so tied cells can both stay peaks.
                    if (p > rows[r][j]) {
                        mask[r][j] = false;
                    } else if (p < rows[r][j]) {
                        mask[t][i] = false;
                        beaten = true;
                        break;
                    }
                }
            }
        }
    }
    // Needs at least ten rows; input row 5 becomes output row 0.
    PeakRows out(static_cast<size_t>(count - 10));
    for (int t = 5; t <= count - 6; ++t) {
        for (int i = 20; i < n; ++i) out[t - 5][i] = {static_cast<bool>(mask[t][i]), rows[t][i]};
    }
    return out;
}

std::vector<Pair> pairPeaks(const PeakRows& rows, uint32_t base) {
    struct Candidate {
        double power;
        int32_t row, bin;
    };
    const int count = static_cast<int>(rows.size());
    const int n = 512;
    std::vector<Pair> out;
    for (int d = 0; d <= count - 25; ++d) {
        for (int i = 20; i < n; ++i) {
            if (!rows[d][i].isPeak) continue;
            std::vector<Candidate> candidates;
            for (int r = d + 1; r <= d + 24; ++r) {
                for (int k = std::max(i - 75, 20); k <= std::min(i + 74, n - 1); ++k) {
                    if (rows[r][k].isPeak) candidates.push_back({rows[r][k].power, r, k});
                }
            }
            // Ties must keep the order of collection, earlier row first, then lower bin, since it
            // decides which of them make the cut at two.
            std::stable_sort(candidates.begin(), candidates.end(),
                             [](const Candidate& a, const Candidate& b) { return a.power > b.power; });
            int pairs = 0;
            for (const Candidate& c : candidates) {
                // A peak in the anchor's own bin is passed over without using up one of the two
                // places.
                if (c.bin == i) continue;
                // The frame number wraps at 16 bits: base 65535 with d = 1 gives 0.
                out.push_back({static_cast<uint16_t>(base + static_cast<uint32_t>(d)), static_cast<int16_t>(i),
                               static_cast<int16_t>(c.bin), static_cast<int16_t>(c.row - d)});
                if (++pairs == 2) break;
            }
        }
    }
    return out;
}

}  // namespace sonmark::reference
