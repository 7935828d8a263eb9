// The row keys and maxima of row_maxima.h with AVX-512: 32 keys per vector
// for the maxima, in aligned vectors whose neighbouring keys come by
// permutations; the keys of eight powers by one saturating narrowing.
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

// powerKey of 32 powers: (bits >> 42) - least - 2^15, clamped to the 16-bit
// range, is the clamp into 0..65535 and the flip of the top bit in one
// step; two-source permutations gather the low words of the four vectors of
// eight into one line (fewer shuffles than narrowing each vector).
void computeRowKeysAvx512(const double* row, RowKeys& keys) {
    PowerKey* x = keys.cells_ + RowKeys::kPad;  // its pads stay the least key
    const __m512i offset = _mm512_set1_epi64((int64_t{1023 - 14} << 10) + 0x8000);
    const __m512i low = _mm512_set1_epi64(INT16_MIN), high = _mm512_set1_epi64(INT16_MAX);
    // Word 4k of the first source to lane k, of the second to lane 8 + k;
    // the upper half of the line the same way from the other two vectors.
    alignas(64) static constexpr int16_t kGather[32] = {0,  4,  8,  12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60,
                                                       0,  4,  8,  12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60};
    const __m512i gather = _mm512_load_si512(kGather);
    const auto clamped = [&](const double* from) {
        const __m512i raw = _mm512_srli_epi64(_mm512_castpd_si512(_mm512_loadu_pd(from)), 42);
        return _mm512_min_epi64(_mm512_max_epi64(_mm512_sub_epi64(raw, offset), low), high);
    };
    for (int i = 0; i < kChannelBins; i += 32) {
        const __m512i first = _mm512_permutex2var_epi16(clamped(row + i), gather, clamped(row + i + 8));
        const __m512i second = _mm512_permutex2var_epi16(clamped(row + i + 16), gather, clamped(row + i + 24));
        _mm512_store_si512(x + i, _mm512_mask_blend_epi16(0xFFFF0000u, first, second));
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
