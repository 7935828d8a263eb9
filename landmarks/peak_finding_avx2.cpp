// Peak finding with AVX2. A prefilter on 16-bit keys, sixteen cells per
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

SONMARK_AVX2 inline __m256i load16(const PowerKey* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
SONMARK_AVX2 inline __m256i load8x2(const PowerKey* a, const PowerKey* b) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b), reinterpret_cast<const __m128i*>(a));
}

// What the keys of a cell's diamond say about it, outside the rows next to
// it (where the maxima already showed that no key is greater).
enum class KeyVerdict { kBeaten, kPeak, kUndecided };

// keys(r) gives the keys of row r. Every window below lies inside the
// diamond (some overlap), so a greater key is a greater power and, when
// all keys are below the cell's, no power is as great. An equal key leaves
// it to the doubles.
template <typename Keys>
SONMARK_AVX2 inline KeyVerdict judgeByKeys(const Keys& keys, int t, int bin, PowerKey key, PowerKey aboveMax,
                                          PowerKey belowMax) {
    const __m256i p = _mm256_set1_epi16(key);
    __m256i greater = _mm256_setzero_si256();
    __m256i allBelow = _mm256_set1_epi16(-1);
    const auto look = [&](__m256i x) SONMARK_AVX2 {
        greater = _mm256_or_si256(greater, _mm256_cmpgt_epi16(x, p));
        allBelow = _mm256_and_si256(allBelow, _mm256_cmpgt_epi16(p, x));
    };
    // Own row, without the cell itself: bins -20..-1 and +1..+20.
    const PowerKey* own = keys(t).cells() + bin;
    look(load16(own - 20)), look(load16(own - 16)), look(load16(own + 1)), look(load16(own + 5));
    for (int d = 2; d <= 3; ++d) {
        const int reach = kReachInRow - kReachShrink * d;  // 12, 8: two windows of 16 cover it
        for (const int r : {t - d, t + d}) {
            const PowerKey* c = keys(r).cells() + bin;
            look(load16(c - reach)), look(load16(c + reach - 15));
        }
    }
    const PowerKey* up4 = keys(t - 4).cells() + bin;
    const PowerKey* down4 = keys(t + 4).cells() + bin;
    look(load8x2(up4 - 4, up4 - 3)), look(load8x2(down4 - 4, down4 - 3));
    const PowerKey up5 = keys(t - 5).cells()[bin], down5 = keys(t + 5).cells()[bin];
    if (_mm256_movemask_epi8(greater) != 0 || up5 > key || down5 > key) return KeyVerdict::kBeaten;
    const bool tied = _mm256_movemask_epi8(allBelow) != -1 || aboveMax == key || belowMax == key || up5 == key ||
                      down5 == key;
    return tied ? KeyVerdict::kUndecided : KeyVerdict::kPeak;
}

}  // namespace

SONMARK_AVX2 void findPeaksAvx2(std::span<const ChannelRow* const> rows, PeakList& out, RowMaximaCarry& carry,
                                bool wideKeys) {
    const int count = static_cast<int>(rows.size());
    const auto computeRowKeys = wideKeys ? computeRowKeysAvx512 : computeRowKeysAvx2;
    const auto computeRowMaxima = wideKeys ? computeRowMaximaAvx512 : computeRowMaximaAvx2;
    const auto keys = [&](int r) -> const RowKeys& { return carry.keys(r); };
    // Keys run five rows ahead of the judged row, maxima one.
    int keysUpTo = 0;
    if (carry.holdsFirstRows()) {
        keysUpTo = 2 * kPeakContextRows;
    } else {
        for (; keysUpTo < 2 * kPeakContextRows; ++keysUpTo) computeRowKeys(rows[keysUpTo]->data(), carry.keys(keysUpTo));
        computeRowMaxima(keys(kPeakContextRows - 1), carry.maxima(kPeakContextRows - 1));
        computeRowMaxima(keys(kPeakContextRows), carry.maxima(kPeakContextRows));
    }
    const PowerKey floorKey = powerKey(kPeakFloor);
    const __m256i floor = _mm256_set1_epi16(floorKey);
    for (int t = kPeakContextRows; t < count - kPeakContextRows; ++t) {
        computeRowKeys(rows[keysUpTo]->data(), carry.keys(keysUpTo));
        ++keysUpTo;
        computeRowMaxima(keys(t + 1), carry.maxima(t + 1));
        const double* row = rows[t]->data();
        const PowerKey* cells = keys(t).cells();
        const PowerKey* rowMax = carry.maxima(t).reach20();
        const PowerKey* above = carry.maxima(t - 1).reach16();
        const PowerKey* below = carry.maxima(t + 1).reach16();
        // Vectors of bins 16..511; bins below 20 are masked off. One of the
        // maxima (or the floor) is greater than p exactly when their maximum
        // is. The mask has two bits per cell; the even ones are kept.
        for (int i = 16; i < kChannelBins; i += 16) {
            const __m256i p = load16(cells + i);
            const __m256i around = _mm256_max_epi16(_mm256_max_epi16(load16(rowMax + i), floor),
                                                    _mm256_max_epi16(load16(above + i), load16(below + i)));
            const __m256i beaten = _mm256_cmpgt_epi16(around, p);
            unsigned candidates = ~static_cast<unsigned>(_mm256_movemask_epi8(beaten)) & 0x55555555u;
            if (i == 16) candidates &= 0x55555500u;
            while (candidates != 0) {
                const int bin = i + __builtin_ctz(candidates) / 2;
                candidates &= candidates - 1;
                const KeyVerdict verdict = judgeByKeys(keys, t, bin, cells[bin], above[bin], below[bin]);
                if (verdict == KeyVerdict::kBeaten) continue;
                // A key above the floor's belongs to a power above the floor.
                const double p = row[bin];
                if (cells[bin] == floorKey && !(p > kPeakFloor)) continue;
                if (verdict == KeyVerdict::kUndecided &&
                    (exceeds(row, bin, kReachInRow, _mm256_set1_pd(p)) || !beatsOtherRows(rows, t, bin, p))) {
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
void findPeaksAvx2(std::span<const ChannelRow* const> rows, PeakList& out, RowMaximaCarry&, bool) {
    findPeaksPortable(rows, out);
}
}  // namespace sonmark

#endif
