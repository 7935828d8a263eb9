// Peak finding with AVX2: four cells per comparison, both for spotting the
// cells that beat their row neighbours and for the diamond test. Strict
// comparisons of doubles, exactly as one at a time.
#include "landmarks/peak_finding.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>

#include "landmarks/peak_picking.h"

namespace sonmark {

namespace {

#define SONMARK_AVX2 __attribute__((target("avx2")))

constexpr int kReachInRow = 20;
constexpr int kReachShrink = 4;

// True when some cell of row[i - reach .. min(i + reach, 511)] is strictly
// greater than p (reach 4 or more, i - reach >= 0). Four cells at a time,
// from the centre outwards: a greater cell, when there is one, is most
// often close by. Loads are clamped into the window, so some overlap.
SONMARK_AVX2 inline bool anyGreater(const double* cells, __m256d p) {
    return _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(cells), p, _CMP_GT_OQ)) != 0;
}

SONMARK_AVX2 inline bool exceeds(const double* row, int i, int reach, __m256d p) {
    const int lo = i - reach;
    const int hi = std::min(i + reach, kChannelBins - 1);
    for (int left = i - 2, right = i + 2;; left -= 4, right += 4) {
        const bool moreLeft = left + 3 >= lo;
        const bool moreRight = right <= hi;
        if (!moreLeft && !moreRight) return false;
        if (moreLeft && anyGreater(row + std::clamp(left, lo, hi - 3), p)) return true;
        if (moreRight && anyGreater(row + std::clamp(right, lo, hi - 3), p)) return true;
    }
}

// The diamond test of a cell that no cell of its own row's reach exceeds.
SONMARK_AVX2 bool beatsOtherRows(std::span<const ChannelRow> rows, int t, int i, double power) {
    const __m256d p = _mm256_set1_pd(power);
    for (int d = 1; d < kPeakContextRows; ++d) {
        const int reach = kReachInRow - kReachShrink * d;
        if (exceeds(rows[t - d].data(), i, reach, p) || exceeds(rows[t + d].data(), i, reach, p)) return false;
    }
    // Five rows away the reach is the cell's own bin alone.
    return !(rows[t - kPeakContextRows][i] > power) && !(rows[t + kPeakContextRows][i] > power);
}

// Sliding maxima of one row, max over bins i-20..i+20 (cut at the row's
// ends), by doubling windows: widths 3, 5, 9, 17, 33, 41. Each pass reads
// its input at two offsets; the row is padded with zeros, which are below
// every power that can be a peak.
class RowMaxima {
public:
    static constexpr int kPad = 32;
    static constexpr int kFrom = -20, kTo = 532;  // the range every pass covers

    RowMaxima() {
        std::fill(std::begin(a_), std::end(a_), 0.0);
        std::fill(std::begin(b_), std::end(b_), 0.0);
    }

    // Returns the maxima for bins 0..511.
    SONMARK_AVX2 const double* compute(const double* row) {
        double* x = a_ + kPad;
        double* y = b_ + kPad;
        std::fill(x - kPad, x, 0.0);
        std::copy(row, row + kChannelBins, x);
        std::fill(x + kChannelBins, x + kChannelBins + kPad, 0.0);
        for (int i = kFrom; i < kTo; i += 4) {
            const __m256d m = _mm256_max_pd(_mm256_loadu_pd(x + i - 1), _mm256_loadu_pd(x + i + 1));
            _mm256_storeu_pd(y + i, _mm256_max_pd(m, _mm256_loadu_pd(x + i)));  // width 3
        }
        pass(y, x, 1);   // width 5
        pass(x, y, 2);   // width 9
        pass(y, x, 4);   // width 17
        pass(x, y, 8);   // width 33
        pass(y, x, 4);   // width 41: reach 20
        return x;
    }

private:
    // out[i] = max(in[i - shift], in[i + shift]): two windows of width w
    // shifted by +-shift cover one of width w + 2 * shift when shift <= (w + 1) / 2.
    SONMARK_AVX2 static void pass(const double* in, double* out, int shift) {
        for (int i = kFrom; i < kTo; i += 4) {
            _mm256_storeu_pd(out + i, _mm256_max_pd(_mm256_loadu_pd(in + i - shift), _mm256_loadu_pd(in + i + shift)));
        }
    }

    alignas(32) double a_[kChannelBins + 2 * kPad];
    alignas(32) double b_[kChannelBins + 2 * kPad];
};

}  // namespace

SONMARK_AVX2 void findPeaksAvx2(std::span<const ChannelRow> rows, PeakList& out) {
    const int count = static_cast<int>(rows.size());
    const __m256d floor = _mm256_set1_pd(kPeakFloor);
    RowMaxima maxima;
    for (int t = kPeakContextRows; t < count - kPeakContextRows; ++t) {
        const double* row = rows[t].data();
        const double* rowMax = maxima.compute(row);
        // A candidate is above the floor and not below its row's maximum
        // within reach; only those need the other rows of the diamond.
        for (int i = kLowestPeakBin; i < kChannelBins; i += 4) {
            const __m256d p = _mm256_loadu_pd(row + i);
            const __m256d keep =
                _mm256_andnot_pd(_mm256_cmp_pd(_mm256_loadu_pd(rowMax + i), p, _CMP_GT_OQ), _mm256_cmp_pd(p, floor, _CMP_GT_OQ));
            int candidates = _mm256_movemask_pd(keep);
            while (candidates != 0) {
                const int k = __builtin_ctz(static_cast<unsigned>(candidates));
                candidates &= candidates - 1;
                if (beatsOtherRows(rows, t, i + k, row[i + k])) out.add(i + k, row[i + k]);
            }
        }
        out.closeRow();
    }
}

}  // namespace sonmark

#else

namespace sonmark {
void findPeaksAvx2(std::span<const ChannelRow> rows, PeakList& out) { findPeaksPortable(rows, out); }
}  // namespace sonmark

#endif
