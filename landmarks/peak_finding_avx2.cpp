// Peak finding with AVX2. A prefilter on 16-bit keys, sixteen cells per
// comparison, rejects the cells that a greater power within reach beats in
// their own row or the two rows either side; the few left are judged on the keys
// of their whole diamond, and where keys tie, by strict comparisons of the
// doubles of the tied cells, exactly as one at a time.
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
SONMARK_AVX2 inline KeyVerdict judgeByKeys(const Keys& keys, int t, int bin, PowerKey key, bool tiedNearby) {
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
    // Rows three away (the maxima cleared the nearer rows): two windows of 16 cover the 17 cells.
    constexpr int kReach3 = kReachInRow - kReachShrink * 3;
    for (const int r : {t - 3, t + 3}) {
        const PowerKey* c = keys(r).cells() + bin;
        look(load16(c - kReach3)), look(load16(c + kReach3 - 15));
    }
    const PowerKey* up4 = keys(t - 4).cells() + bin;
    const PowerKey* down4 = keys(t + 4).cells() + bin;
    look(load8x2(up4 - 4, up4 - 3)), look(load8x2(down4 - 4, down4 - 3));
    const PowerKey up5 = keys(t - 5).cells()[bin], down5 = keys(t + 5).cells()[bin];
    if (_mm256_movemask_epi8(greater) != 0 || up5 > key || down5 > key) return KeyVerdict::kBeaten;
    const bool tied = _mm256_movemask_epi8(allBelow) != -1 || tiedNearby || up5 == key || down5 == key;
    return tied ? KeyVerdict::kUndecided : KeyVerdict::kPeak;
}

// The exact test of a cell whose keys left it undecided: no key of its
// diamond is greater than its own, so only a cell with an equal key can
// hold a greater power. Those cells (a few, found sixteen keys at a time)
// are compared in double. The pads beyond bin 511 hold the least key, which
// no candidate has (it is below the floor's).
template <typename Keys>
SONMARK_AVX2 bool tiedCellIsGreater(const Keys& keys, std::span<const ChannelRow* const> rows, int t, int bin,
                                    PowerKey key, double power) {
    const __m256i k = _mm256_set1_epi16(key);
    for (int d = 0; d <= kPeakContextRows; ++d) {
        const int reach = kReachInRow - kReachShrink * d;
        for (const int r : {t - d, t + d}) {
            if (d == 0 && r != t - d) break;  // the own row once
            const PowerKey* cells = keys(r).cells();
            const double* powers = rows[r]->data();
            for (int from = bin - reach; from <= bin + reach; from += 16) {
                const int count = std::min(16, bin + reach - from + 1);
                unsigned equal = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(load16(cells + from), k)));
                equal &= (count == 16 ? ~0u : (1u << (2 * count)) - 1) & 0x55555555u;
                while (equal != 0) {
                    const int j = from + __builtin_ctz(equal) / 2;
                    equal &= equal - 1;
                    if (powers[j] > power) return true;
                }
            }
        }
    }
    return false;
}

}  // namespace

SONMARK_AVX2 void findPeaksAvx2(std::span<const ChannelRow* const> rows, PeakList& out, RowMaximaCarry& carry) {
    const int count = static_cast<int>(rows.size());
    const auto computeRowKeys = computeRowKeysAvx2;
    const auto computeRowMaxima = computeRowMaximaAvx2;
    const auto keys = [&](int r) -> const RowKeys& { return carry.keys(r); };
    // Keys run five rows ahead of the judged row, maxima two.
    int keysUpTo = 0;
    if (carry.holdsFirstRows()) {
        keysUpTo = 2 * kPeakContextRows;
    } else {
        for (; keysUpTo < 2 * kPeakContextRows; ++keysUpTo) computeRowKeys(rows[keysUpTo]->data(), carry.keys(keysUpTo));
        for (int r = kPeakContextRows - 2; r <= kPeakContextRows + 1; ++r) computeRowMaxima(keys(r), carry.maxima(r));
    }
    const PowerKey floorKey = powerKey(kPeakFloor);
    const __m256i floor = _mm256_set1_epi16(floorKey);
    for (int t = kPeakContextRows; t < count - kPeakContextRows; ++t) {
        computeRowKeys(rows[keysUpTo]->data(), carry.keys(keysUpTo));
        ++keysUpTo;
        computeRowMaxima(keys(t + 2), carry.maxima(t + 2));
        const double* row = rows[t]->data();
        const PowerKey* cells = keys(t).cells();
        const PowerKey* rowMax = carry.maxima(t).reach20();
        const PowerKey* above = carry.maxima(t - 1).reach16();
        const PowerKey* below = carry.maxima(t + 1).reach16();
        const PowerKey* twoAbove = carry.maxima(t - 2).reach12();
        const PowerKey* twoBelow = carry.maxima(t + 2).reach12();
        // Vectors of bins 16..511; bins below 20 are masked off. One of the
        // maxima (or the floor) is greater than p exactly when their maximum
        // is. The mask has two bits per cell; the even ones are kept.
        for (int i = 16; i < kChannelBins; i += 16) {
            const __m256i p = load16(cells + i);
            const __m256i near = _mm256_max_epi16(_mm256_max_epi16(load16(rowMax + i), floor),
                                                  _mm256_max_epi16(load16(above + i), load16(below + i)));
            const __m256i around =
                _mm256_max_epi16(near, _mm256_max_epi16(load16(twoAbove + i), load16(twoBelow + i)));
            const __m256i beaten = _mm256_cmpgt_epi16(around, p);
            unsigned candidates = ~static_cast<unsigned>(_mm256_movemask_epi8(beaten)) & 0x55555555u;
            if (i == 16) candidates &= 0x55555500u;
            while (candidates != 0) {
                const int bin = i + __builtin_ctz(candidates) / 2;
                candidates &= candidates - 1;
                const PowerKey key = cells[bin];
                const bool tiedNearby =
                    above[bin] == key || below[bin] == key || twoAbove[bin] == key || twoBelow[bin] == key;
                const KeyVerdict verdict = judgeByKeys(keys, t, bin, key, tiedNearby);
                if (verdict == KeyVerdict::kBeaten) continue;
                // A key above the floor's belongs to a power above the floor.
                const double p = row[bin];
                if (cells[bin] == floorKey && !(p > kPeakFloor)) continue;
                if (verdict == KeyVerdict::kUndecided && tiedCellIsGreater(keys, rows, t, bin, cells[bin], p)) continue;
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
void findPeaksAvx2(std::span<const ChannelRow* const> rows, PeakList& out, RowMaximaCarry&) {
    findPeaksPortable(rows, out);
}
}  // namespace sonmark

#endif
