#include "landmarks/peak_pairing.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

namespace sonmark {

TargetWindow::TargetWindow()
    : targets_(std::make_unique_for_overwrite<Target[]>(kCapacity)), spare_(std::make_unique_for_overwrite<Target[]>(kCapacity)) {}

void TargetWindow::renumber(int first) {
    for (size_t k = 0; k < size_; ++k) targets_[k].row -= first;
    valid_ = true;
}

void TargetWindow::fill(const PeakList& peaks, int first) {
    size_ = 0;
    for (int r = first; r < first + kPairLookAhead; ++r) {
        for (const Peak& p : peaks.row(r)) targets_[size_++] = {p.power, r, p.bin};
    }
    std::sort(targets_.get(), targets_.get() + size_,
              [](const Target& a, const Target& b) { return a.bin != b.bin ? a.bin < b.bin : a.row < b.row; });
}

void TargetWindow::advance(const PeakList& peaks, int first) {
    // One forward merge into the other buffer: the targets held, less row
    // first, and the new row, which on equal bins goes after them (its row
    // is the greatest).
    const std::span<const Peak> incoming = peaks.row(first + kPairLookAhead);
    const int32_t row = first + kPairLookAhead;
    const Target* from = targets_.get();
    const Target* const end = from + size_;
    Target* to = spare_.get();
    for (const Peak& p : incoming) {
        for (; from != end && from->bin <= p.bin; ++from) {
            *to = *from;
            to += from->row != first;
        }
        *to++ = {p.power, row, p.bin};
    }
    for (; from != end; ++from) {
        *to = *from;
        to += from->row != first;
    }
    size_ = static_cast<size_t>(to - spare_.get());
    std::swap(targets_, spare_);
}

namespace {

// The place of a candidate in the order of a stable sort by power (greater
// first) of the candidates as collected: row by row, bins ascending within
// a row. Powers are positive, so the bits of a double order them as the
// values do; below them the complement of (row, bin) puts earlier rows and
// lower bins first. No two candidates share a row and a bin, so ranks are
// distinct, and 0 is below every candidate's.
__extension__ using Rank = unsigned __int128;

inline uint64_t placeOf(const TargetWindow::Target& t) {
    return uint64_t{static_cast<uint32_t>(t.row)} << 32 | static_cast<uint32_t>(t.bin);
}
inline Rank rankOf(const TargetWindow::Target& t) {
    return Rank{std::bit_cast<uint64_t>(t.power)} << 64 | ~placeOf(t);
}

}  // namespace

int pairPeaks(const PeakList& peaks, uint32_t frameBase, std::vector<PeakPair>& out, TargetWindow& window) {
    const int rowCount = peaks.rowCount();
    const int anchorRows = std::max(rowCount - kPairLookAhead, 0);

    for (int d = 0; d < anchorRows; ++d) {
        if (d == 0 && !window.holdsFirstRows()) {
            window.fill(peaks, 1);
        } else {
            window.advance(peaks, d);
        }
        const auto anchorFrame = static_cast<uint16_t>(frameBase + static_cast<uint32_t>(d));
        // The first target not below the current anchor's bins; anchors come
        // in ascending bins, so it only moves forward.
        const TargetWindow::Target* from = window.begin();
        for (const Peak& anchor : peaks.row(d)) {
            const int i = anchor.bin;
            const int firstBin = std::max(i - kBinsBelow, kLowestPeakBin);
            const int lastBin = std::min(i + kBinsAbove, kChannelBins - 1);
            while (from != window.end() && from->bin < firstBin) ++from;
            // The two greatest ranks, without branches on the powers.
            Rank best[kTargetsPerAnchor] = {0, 0};
            for (const TargetWindow::Target* c = from; c != window.end() && c->bin <= lastBin; ++c) {
                const Rank r = c->bin == i ? Rank{0} : rankOf(*c);
                const Rank lower = r < best[0] ? r : best[0];
                best[0] = r < best[0] ? best[0] : r;
                best[1] = lower < best[1] ? best[1] : lower;
            }
            for (const Rank r : best) {
                if (r == 0) break;
                const uint64_t place = ~static_cast<uint64_t>(r);
                const auto row = static_cast<int32_t>(place >> 32), bin = static_cast<int32_t>(place & 0xFFFFFFFFu);
                out.push_back(
                    {anchorFrame, static_cast<int16_t>(i), static_cast<int16_t>(bin), static_cast<int16_t>(row - d)});
            }
        }
    }
    // The window holds rows anchorRows..anchorRows+23, the ones carried.
    if (anchorRows > 0) window.renumber(anchorRows);
    return anchorRows;
}

int pairPeaks(const PeakList& peaks, uint32_t frameBase, std::vector<PeakPair>& out) {
    TargetWindow window;
    return pairPeaks(peaks, frameBase, out, window);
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
