#include "landmarks/peak_finding.h"

#include <algorithm>

#include "landmarks/peak_picking.h"

namespace sonmark {

namespace {

constexpr int kReachInRow = 20;  // bins of reach at row distance 0
constexpr int kReachShrink = 4;  // reach lost per row of distance

// True when some cell of row[first..last] is strictly greater than p.
inline bool exceeds(const double* row, int first, int last, double p) {
    for (int j = first; j <= last; ++j) {
        if (row[j] > p) return true;
    }
    return false;
}

// The diamond test of one cell. Every cell of the diamond is compared; the
// nearest ones first, since they are the likeliest to be greater.
bool isPeak(std::span<const ChannelRow* const> rows, int t, int i, double p) {
    const int n = kChannelBins;
    if (exceeds(rows[t]->data(), i - kReachInRow, std::min(i + kReachInRow, n - 1), p)) return false;
    for (int d = 1; d <= kPeakContextRows; ++d) {
        const int reach = kReachInRow - kReachShrink * d;
        const int first = i - reach;  // i >= 20 >= reach: never below bin 0
        const int last = std::min(i + reach, n - 1);
        if (exceeds(rows[t - d]->data(), first, last, p) || exceeds(rows[t + d]->data(), first, last, p)) return false;
    }
    return true;
}

}  // namespace

void findPeaks(std::span<const ChannelRow> rows, PeakList& out, KernelSet set) {
    std::vector<const ChannelRow*> pointers;
    for (const ChannelRow& row : rows) pointers.push_back(&row);
    findPeaks(pointers, out, set);
}

void findPeaks(std::span<const ChannelRow* const> rows, PeakList& out, KernelSet set, RowMaximaCarry& carry) {
    if (set == KernelSet::kAvx512 && kernelSetSupported(set)) {
        findPeaksAvx512(rows, out, carry);
    } else if (set == KernelSet::kAvx2 && kernelSetSupported(set)) {
        findPeaksAvx2(rows, out, carry);
    } else {
        findPeaksPortable(rows, out);
    }
}

void findPeaks(std::span<const ChannelRow* const> rows, PeakList& out, KernelSet set) {
    RowMaximaCarry carry;
    findPeaks(rows, out, set, carry);
}

// The scan's inner loops are a few instructions long: where one crossed a
// 64-byte line the whole finder ran about 15 % slower (seen when code
// elsewhere in the library moved it), so the function starts a line.
__attribute__((aligned(64))) void findPeaksPortable(std::span<const ChannelRow* const> rows, PeakList& out) {
    const int count = static_cast<int>(rows.size());
    const int n = kChannelBins;
    for (int t = kPeakContextRows; t < count - kPeakContextRows; ++t) {
        const double* row = rows[t]->data();
        for (int i = kLowestPeakBin; i < n; ++i) {
            const double p = row[i];
            // Cheap necessary conditions first: above the floor, and not
            // below either neighbour in its row.
            if (!(p > kPeakFloor) || row[i - 1] > p || (i + 1 < n && row[i + 1] > p)) continue;
            if (isPeak(rows, t, i, p)) out.add(i, p);
        }
        out.closeRow();
    }
}

}  // namespace sonmark
