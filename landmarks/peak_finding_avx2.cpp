// Peak finding with AVX2. A prefilter in single precision, eight cells per
// comparison, rejects the cells that a greater power within reach beats in
// their own row or the rows next to it; the few left are judged by strict
// comparisons of doubles, four at a time, exactly as one at a time.
#include "landmarks/peak_finding.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>

#include "landmarks/peak_picking.h"
#include "landmarks/row_maxima.h"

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

// The diamond test of a cell in rows firstDistance or more away from it.
SONMARK_AVX2 bool beatsOtherRows(std::span<const ChannelRow* const> rows, int t, int i, double power, int firstDistance = 1) {
    const __m256d p = _mm256_set1_pd(power);
    for (int d = firstDistance; d < kPeakContextRows; ++d) {
        const int reach = kReachInRow - kReachShrink * d;
        if (exceeds(rows[t - d]->data(), i, reach, p) || exceeds(rows[t + d]->data(), i, reach, p)) return false;
    }
    // Five rows away the reach is the cell's own bin alone.
    return !((*rows[t - kPeakContextRows])[i] > power) && !((*rows[t + kPeakContextRows])[i] > power);
}

// True when some float of row[lo..hi] (at least eight cells) is not below p.
SONMARK_AVX2 inline bool anyNotBelow(const float* row, int lo, int hi, __m256 p) {
    __m256 found = _mm256_setzero_ps();
    for (int j = lo; j + 7 < hi; j += 8) found = _mm256_or_ps(found, _mm256_cmp_ps(_mm256_loadu_ps(row + j), p, _CMP_GE_OQ));
    found = _mm256_or_ps(found, _mm256_cmp_ps(_mm256_loadu_ps(row + hi - 7), p, _CMP_GE_OQ));
    return _mm256_movemask_ps(found) != 0;
}

}  // namespace

SONMARK_AVX2 void findPeaksAvx2(std::span<const ChannelRow* const> rows, PeakList& out, RowMaximaCarry& carry) {
    const int count = static_cast<int>(rows.size());
    // The maxima of rows t - 1, t and t + 1.
    const auto of = [&](int r) -> RowMaxima& { return carry.of(r); };
    if (!carry.holdsFirstRows()) {
        computeRowMaximaAvx2(rows[kPeakContextRows - 1]->data(), of(kPeakContextRows - 1));
        computeRowMaximaAvx2(rows[kPeakContextRows]->data(), of(kPeakContextRows));
    }
    const __m256 floor = _mm256_set1_ps(static_cast<float>(kPeakFloor));
    for (int t = kPeakContextRows; t < count - kPeakContextRows; ++t) {
        computeRowMaximaAvx2(rows[t + 1]->data(), of(t + 1));
        const double* row = rows[t]->data();
        const float* cells = of(t).cells();
        const float* rowMax = of(t).reach20();
        const float* above = of(t - 1).reach16();
        const float* below = of(t + 1).reach16();
        // Vectors of bins 16..511; bins below 20 are masked off. One of the
        // maxima (or the floor) is greater than p exactly when their maximum
        // is: the values are finite, never NaN.
        for (int i = 16; i < kChannelBins; i += 8) {
            const __m256 p = _mm256_loadu_ps(cells + i);
            const __m256 around = _mm256_max_ps(_mm256_max_ps(_mm256_loadu_ps(rowMax + i), floor),
                                                _mm256_max_ps(_mm256_loadu_ps(above + i), _mm256_loadu_ps(below + i)));
            const __m256 beaten = _mm256_cmp_ps(around, p, _CMP_GT_OQ);
            unsigned candidates = static_cast<unsigned>(~_mm256_movemask_ps(beaten)) & 0xFFu;
            if (i == 16) candidates &= 0xF0u;
            while (candidates != 0) {
                const int bin = i + __builtin_ctz(candidates);
                candidates &= candidates - 1;
                const double p = row[bin];
                if (!(p > kPeakFloor)) continue;
                // The prefilter found no greater float in this row's reach or
                // the neighbouring rows'. Without an equal one either, no
                // power there is as great, and only rows 2 to 5 away remain.
                const __m256 pf = _mm256_set1_ps(cells[bin]);
                const bool tied = anyNotBelow(cells, bin - 20, bin - 1, pf) || anyNotBelow(cells, bin + 1, bin + 20, pf) ||
                                  anyNotBelow(of(t - 1).cells(), bin - 16, bin + 16, pf) ||
                                  anyNotBelow(of(t + 1).cells(), bin - 16, bin + 16, pf);
                if (tied) {
                    if (exceeds(row, bin, kReachInRow, _mm256_set1_pd(p)) || !beatsOtherRows(rows, t, bin, p)) continue;
                } else if (!beatsOtherRows(rows, t, bin, p, 2)) {
                    continue;
                }
                out.add(bin, p);
            }
        }
        out.closeRow();
    }
    carry.handOver(count);
}

}  // namespace sonmark

#else

namespace sonmark {
void findPeaksAvx2(std::span<const ChannelRow* const> rows, PeakList& out, RowMaximaCarry&) { findPeaksPortable(rows, out); }
}  // namespace sonmark

#endif
