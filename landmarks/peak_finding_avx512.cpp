// Peak finding with AVX-512 (F, BW): the AVX2 finder's method, 32 keys per
// comparison, and a prefilter that also takes in the rows two away (their
// maxima over 25 bins). The prefilter takes 32 cells, one aligned line of
// keys, at a time; a cell it leaves is
// judged on its whole diamond with one masked comparison per row segment
// (the masks cut each window to the diamond exactly), and where keys tie,
// the doubles of the tied cells decide, as one at a time.
#include "landmarks/peak_finding.h"

#if defined(__x86_64__) && !defined(SONMARK_NO_AVX512)

// gcc 12 takes the deliberately undefined source operand of some AVX-512
// intrinsics for an uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,avx512f,avx512dq,avx512bw,avx512vl,bmi,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512dq,avx512bw,avx512vl,bmi,bmi2")
#endif

#include "landmarks/peak_picking.h"
#include "landmarks/row_maxima.h"

namespace sonmark {

namespace {

constexpr int kReachInRow = 20;
constexpr int kReachShrink = 4;

inline __m512i load32(const PowerKey* p) { return _mm512_loadu_si512(p); }
// Keys and maxima of bins 32v..32v+31: a whole 64-byte line.
inline __m512i loadLine(const PowerKey* p) { return _mm512_load_si512(p); }
// The low n lanes.
constexpr __mmask32 lowLanes(int n) { return n >= 32 ? ~__mmask32{0} : (__mmask32{1} << n) - 1; }

enum class KeyVerdict { kBeaten, kPeak, kUndecided };

// keys[5 + d]: the keys of row t + d, d = -5..5. The keys of the cell's
// diamond three to five rows away (the maxima showed that the nearer rows
// hold no greater key; tiedNearby: an equal one) and of its own row: one masked
// comparison per segment, each cut to the diamond. The pads around a row
// hold the least key, below every candidate's.
inline KeyVerdict judgeByKeys(const PowerKey* const* keys, int bin, PowerKey key, bool tiedNearby) {
    const __m512i p = _mm512_set1_epi16(key);
    __mmask32 greater = 0, notBelow = 0;
    const auto look = [&](const PowerKey* from, __mmask32 lanes) {
        const __m512i x = load32(from);
        greater |= _mm512_mask_cmpgt_epi16_mask(lanes, x, p);
        notBelow |= _mm512_mask_cmpge_epi16_mask(lanes, x, p);
    };
    // Own row, without the cell: bins -20..+11 and +12..+20.
    const PowerKey* own = keys[kPeakContextRows] + bin;
    look(own - kReachInRow, lowLanes(32) & ~(__mmask32{1} << kReachInRow));
    look(own + 12, lowLanes(kReachInRow - 11));
#pragma GCC unroll 3
    for (int d = 3; d <= kPeakContextRows; ++d) {
        const int reach = kReachInRow - kReachShrink * d;  // 8, 4, 0
        const __mmask32 lanes = lowLanes(2 * reach + 1);
        look(keys[kPeakContextRows - d] + bin - reach, lanes);
        look(keys[kPeakContextRows + d] + bin - reach, lanes);
    }
    if (greater != 0) return KeyVerdict::kBeaten;
    const bool tied = notBelow != 0 || tiedNearby;
    return tied ? KeyVerdict::kUndecided : KeyVerdict::kPeak;
}

// The exact test of a cell whose keys left it undecided: only a cell of its
// diamond with an equal key can hold a greater power; those few are
// compared in double.
bool tiedCellIsGreater(const PowerKey* const* keys, std::span<const ChannelRow* const> rows, int t, int bin,
                       PowerKey key, double power) {
    const __m512i k = _mm512_set1_epi16(key);
    for (int d = -kPeakContextRows; d <= kPeakContextRows; ++d) {
        const int reach = kReachInRow - kReachShrink * (d < 0 ? -d : d);
        const PowerKey* cells = keys[kPeakContextRows + d];
        const double* powers = rows[t + d]->data();
        for (int from = bin - reach; from <= bin + reach; from += 32) {
            uint32_t equal = _mm512_mask_cmpeq_epi16_mask(lowLanes(bin + reach - from + 1), load32(cells + from), k);
            while (equal != 0) {
                const int j = from + __builtin_ctz(equal);
                equal &= equal - 1;
                if (powers[j] > power) return true;
            }
        }
    }
    return false;
}

}  // namespace

void findPeaksAvx512(std::span<const ChannelRow* const> rows, PeakList& out, RowMaximaCarry& carry) {
    const int count = static_cast<int>(rows.size());
    // Keys run five rows ahead of the judged row, maxima two.
    int keysUpTo = 0;
    if (carry.holdsFirstRows()) {
        keysUpTo = 2 * kPeakContextRows;
    } else {
        for (; keysUpTo < 2 * kPeakContextRows; ++keysUpTo)
            computeRowKeysAvx512(rows[keysUpTo]->data(), carry.keys(keysUpTo));
        for (int r = kPeakContextRows - 2; r <= kPeakContextRows + 1; ++r)
            computeRowMaximaAvx512(carry.keys(r), carry.maxima(r));
    }
    const PowerKey floorKey = powerKey(kPeakFloor);
    const __m512i floor = _mm512_set1_epi16(floorKey);
    for (int t = kPeakContextRows; t < count - kPeakContextRows; ++t) {
        computeRowKeysAvx512(rows[keysUpTo]->data(), carry.keys(keysUpTo));
        ++keysUpTo;
        computeRowMaximaAvx512(carry.keys(t + 2), carry.maxima(t + 2));
        const double* row = rows[t]->data();
        const PowerKey* keys[2 * kPeakContextRows + 1];
        for (int d = -kPeakContextRows; d <= kPeakContextRows; ++d) keys[kPeakContextRows + d] = carry.keys(t + d).cells();
        const PowerKey* cells = keys[kPeakContextRows];
        const PowerKey* rowMax = carry.maxima(t).reach20();
        const PowerKey* above = carry.maxima(t - 1).reach16();
        const PowerKey* below = carry.maxima(t + 1).reach16();
        const PowerKey* twoAbove = carry.maxima(t - 2).reach12();
        const PowerKey* twoBelow = carry.maxima(t + 2).reach12();
        // The row in 16 aligned vectors, bins below 20 masked off. The
        // candidates of the whole row first, in a loop without branches,
        // then the few there are one by one.
        constexpr int kVectors = kChannelBins / 32;
        uint32_t found[kVectors];
        for (int v = 0; v < kVectors; ++v) {
            const int at = 32 * v;
            const __m512i p = loadLine(cells + at);
            const __m512i near = _mm512_max_epi16(_mm512_max_epi16(loadLine(rowMax + at), floor),
                                                  _mm512_max_epi16(loadLine(above + at), loadLine(below + at)));
            const __m512i around =
                _mm512_max_epi16(near, _mm512_max_epi16(loadLine(twoAbove + at), loadLine(twoBelow + at)));
            found[v] = _mm512_cmpge_epi16_mask(p, around);
        }
        found[0] &= ~lowLanes(kLowestPeakBin);
        for (int v = 0; v < kVectors; ++v) {
            const int at = 32 * v;
            for (uint32_t candidates = found[v]; candidates != 0; candidates &= candidates - 1) {
                const int bin = at + __builtin_ctz(candidates);
                const PowerKey key = cells[bin];
                const bool tiedNearby =
                    above[bin] == key || below[bin] == key || twoAbove[bin] == key || twoBelow[bin] == key;
                const KeyVerdict verdict = judgeByKeys(keys, bin, key, tiedNearby);
                if (verdict == KeyVerdict::kBeaten) continue;
                // A key above the floor's belongs to a power above the floor.
                const double power = row[bin];
                if (cells[bin] == floorKey && !(power > kPeakFloor)) continue;
                if (verdict == KeyVerdict::kUndecided && tiedCellIsGreater(keys, rows, t, bin, cells[bin], power))
                    continue;
                out.add(bin, power);
            }
        }
        out.closeRow();
    }
    carry.handOver(count);
}

}  // namespace sonmark

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#pragma GCC diagnostic pop

#else  // the dispatcher never selects it

namespace sonmark {
void findPeaksAvx512(std::span<const ChannelRow* const> rows, PeakList& out, RowMaximaCarry&) {
    findPeaksPortable(rows, out);
}
}  // namespace sonmark

#endif
