// The row keys and maxima of row_maxima.h with AVX-512: 32 keys per vector
// for the maxima, in aligned vectors whose neighbouring keys come by
// permutations; the keys from the high halves of the powers by a
// saturating pack.
#include "landmarks/row_maxima.h"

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
#pragma clang attribute push(__attribute__((target("avx2,avx512f,avx512dq,avx512bw,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512dq,avx512bw,avx512vl")
#endif

namespace sonmark {

namespace {

inline __m512i load32(const PowerKey* p) { return _mm512_load_si512(p); }
inline void store32(PowerKey* p, __m512i v) { _mm512_store_si512(p, v); }

// Lane j of the cells shift before or after those of cur, taken from cur
// and the vector before or after it in the row: one two-source permutation,
// where loads at an offset of an odd number of keys would split a line.
template <int kShift>
inline __m512i before(__m512i prev, __m512i cur) {
    alignas(64) static constexpr int16_t kIndex[32] = {
        32 - kShift, 33 - kShift, 34 - kShift, 35 - kShift, 36 - kShift, 37 - kShift, 38 - kShift, 39 - kShift,
        40 - kShift, 41 - kShift, 42 - kShift, 43 - kShift, 44 - kShift, 45 - kShift, 46 - kShift, 47 - kShift,
        48 - kShift, 49 - kShift, 50 - kShift, 51 - kShift, 52 - kShift, 53 - kShift, 54 - kShift, 55 - kShift,
        56 - kShift, 57 - kShift, 58 - kShift, 59 - kShift, 60 - kShift, 61 - kShift, 62 - kShift, 63 - kShift};
    return _mm512_permutex2var_epi16(prev, _mm512_load_si512(kIndex), cur);
}
template <int kShift>
inline __m512i after(__m512i cur, __m512i next) {
    alignas(64) static constexpr int16_t kIndex[32] = {
        0 + kShift,  1 + kShift,  2 + kShift,  3 + kShift,  4 + kShift,  5 + kShift,  6 + kShift,  7 + kShift,
        8 + kShift,  9 + kShift,  10 + kShift, 11 + kShift, 12 + kShift, 13 + kShift, 14 + kShift, 15 + kShift,
        16 + kShift, 17 + kShift, 18 + kShift, 19 + kShift, 20 + kShift, 21 + kShift, 22 + kShift, 23 + kShift,
        24 + kShift, 25 + kShift, 26 + kShift, 27 + kShift, 28 + kShift, 29 + kShift, 30 + kShift, 31 + kShift};
    return _mm512_permutex2var_epi16(cur, _mm512_load_si512(kIndex), next);
}

// The windowed passes cover vectors -1..16 of the row (cells -32..543):
// every vector they read beyond those, and every cell the final pass
// reads, lies within that. Vectors -2 and 17 of each pass's input hold the
// least key only (its window does not reach the row), so they are that
// constant rather than memory.
constexpr int kFirstVector = -1, kLastVector = 16;

// out[i] = max(in[i - shift], in[i], in[i + shift]), vectors -1..16, one
// aligned load each.
template <int kShift>
inline void triple(const PowerKey* in, PowerKey* out) {
    const __m512i least = _mm512_set1_epi16(RowKeys::kLeastKey);
    __m512i prev = least, cur = load32(in + 32 * kFirstVector);
#pragma GCC unroll 18
    for (int v = kFirstVector; v <= kLastVector; ++v) {
        const __m512i next = v == kLastVector ? least : load32(in + 32 * (v + 1));
        const __m512i outer = _mm512_max_epi16(before<kShift>(prev, cur), after<kShift>(cur, next));
        store32(out + 32 * v, _mm512_max_epi16(outer, cur));
        prev = cur;
        cur = next;
    }
}

}  // namespace

// powerKey of 32 powers, in 32-bit lanes, twice as many as the 64-bit
// lanes of the doubles: bits >> 42 of a power of 8 goes to the low halves
// of the 64-bit lanes, that of the next 8 to their high halves (shifted by
// 10 and masked, one ternary-logic operation joins them); less the least
// and 2^15, a saturating pack to 16 bits is the clamp into 0..65535 and
// the flip of the top bit in one step. Only the last step moves words
// across 128-bit lanes: one permutation puts the keys in bin order.
void computeRowKeysAvx512(const double* row, RowKeys& keys) {
    PowerKey* x = keys.cells_ + RowKeys::kPad;  // its pads stay the least key
    const __m512i offset = _mm512_set1_epi32(((1023 - 14) << 10) + 0x8000);
    const __m512i highHalves = _mm512_set1_epi64(int64_t{-1} << 32);
    // In 32-bit lanes the joined vectors hold bins (0, 8, 1, 9 | 2, 10, 3,
    // 11 | ...); the pack takes four lanes of the first (bins 0..15) and
    // then four of the second (16..31) per 128-bit lane.
    alignas(64) static constexpr int16_t kBinOrder[32] = {0,  2,  8,  10, 16, 18, 24, 26, 1,  3,  9,  11, 17, 19, 25, 27,
                                                         4,  6,  12, 14, 20, 22, 28, 30, 5,  7,  13, 15, 21, 23, 29, 31};
    const __m512i binOrder = _mm512_load_si512(kBinOrder);
    const auto joined = [&](const double* from) {
        const __m512i low = _mm512_srli_epi64(_mm512_castpd_si512(_mm512_loadu_pd(from)), 42);
        const __m512i high = _mm512_srli_epi64(_mm512_castpd_si512(_mm512_loadu_pd(from + 8)), 10);
        // low | (high & highHalves)
        return _mm512_sub_epi32(_mm512_ternarylogic_epi64(low, high, highHalves, 0xF8), offset);
    };
    for (int i = 0; i < kChannelBins; i += 32) {
        const __m512i packed = _mm512_packs_epi32(joined(row + i), joined(row + i + 16));
        _mm512_store_si512(x + i, _mm512_permutexvar_epi16(binOrder, packed));
    }
}

// As the AVX2 form: windows of 3, 9 and 27 cells, then 25 (of 9), 33 and
// 41; all 512 bins, in whole aligned vectors.
void computeRowMaximaAvx512(const RowKeys& keys, RowMaxima& maxima) {
    alignas(64) PowerKey scratchA[RowKeys::kSize], scratchB[RowKeys::kSize];
    PowerKey* a = scratchA + RowKeys::kPad;
    PowerKey* b = scratchB + RowKeys::kPad;
    triple<1>(keys.cells(), a);  // 3 cells
    triple<3>(a, b);             // 9
    triple<9>(b, a);             // 27
    __m512i bPrev = load32(b - 32), bCur = load32(b), aPrev = load32(a - 32), aCur = load32(a);
#pragma GCC unroll 16
    for (int v = 0; v < kChannelBins / 32; ++v) {
        const __m512i bNext = load32(b + 32 * (v + 1)), aNext = load32(a + 32 * (v + 1));
        // Three of 9 at -8, 0, +8 (eight keys are four 32-bit lanes).
        const __m512i reach12 = _mm512_max_epi16(
            _mm512_max_epi16(_mm512_alignr_epi32(bCur, bPrev, 12), bCur), _mm512_alignr_epi32(bNext, bCur, 4));
        store32(maxima.reach12_ + 32 * v, reach12);
        store32(maxima.reach16_ + 32 * v, _mm512_max_epi16(before<3>(aPrev, aCur), after<3>(aCur, aNext)));
        store32(maxima.reach20_ + 32 * v, _mm512_max_epi16(before<7>(aPrev, aCur), after<7>(aCur, aNext)));
        bPrev = bCur, bCur = bNext, aPrev = aCur, aCur = aNext;
    }
}

}  // namespace sonmark

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#pragma GCC diagnostic pop

#else  // the dispatcher never selects these

namespace sonmark {
void computeRowKeysAvx512(const double*, RowKeys&) {}
void computeRowMaximaAvx512(const RowKeys&, RowMaxima&) {}
}  // namespace sonmark

#endif
