// The row keys and maxima of row_maxima.h with AVX-512: 32 keys per vector
// for the maxima; the keys of eight powers by one saturating narrowing.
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

inline __m512i load32(const PowerKey* p) { return _mm512_loadu_si512(p); }
inline void store32(PowerKey* p, __m512i v) { _mm512_storeu_si512(p, v); }

// out[i] = max(in[i - shift], in[i], in[i + shift]) for i in [from, to), in
// whole vectors, the last one moved back to end at to (some cells twice).
inline void triple(const PowerKey* in, PowerKey* out, int shift, int from, int to) {
    for (int i = from;; i += 32) {
        const int at = i + 32 > to ? to - 32 : i;
        const __m512i outer = _mm512_max_epi16(load32(in + at - shift), load32(in + at + shift));
        store32(out + at, _mm512_max_epi16(outer, load32(in + at)));
        if (at + 32 >= to) break;
    }
}

}  // namespace

// powerKey of eight powers: (bits >> 42) - least - 2^15, narrowed to 16
// bits with signed saturation, is the clamp into 0..65535 and the flip of
// the top bit in one step.
void computeRowKeysAvx512(const double* row, RowKeys& keys) {
    PowerKey* x = keys.cells_ + RowKeys::kPad;  // its pads stay the least key
    const __m512i offset = _mm512_set1_epi64((int64_t{1023 - 14} << 10) + 0x8000);
    for (int i = 0; i < kChannelBins; i += 8) {
        const __m512i raw = _mm512_srli_epi64(_mm512_castpd_si512(_mm512_loadu_pd(row + i)), 42);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(x + i), _mm512_cvtsepi64_epi16(_mm512_sub_epi64(raw, offset)));
    }
}

// As the AVX2 form: windows of 3, 9 and 27 cells, then 25 (of 9), 33 and 41.
void computeRowMaximaAvx512(const RowKeys& keys, RowMaxima& maxima) {
    constexpr int kFrom = RowMaxima::kFrom, kTo = RowMaxima::kTo;
    alignas(64) PowerKey scratchA[RowKeys::kSize], scratchB[RowKeys::kSize];
    const PowerKey* x = keys.cells();
    PowerKey* a = scratchA + RowKeys::kPad;
    PowerKey* b = scratchB + RowKeys::kPad;
    // Each pass covers the cells that the next one reads (see the AVX2 form).
    triple(x, a, 1, kFrom - 48, kTo + 48);  // 3 cells
    triple(a, b, 3, kFrom - 32, kTo + 32);  // 9
    triple(b, a, 9, kFrom - 16, kTo + 16);  // 27
    for (int i = kFrom;; i += 32) {
        const int at = i + 32 > kTo ? kTo - 32 : i;
        store32(maxima.reach12_ + at, _mm512_max_epi16(_mm512_max_epi16(load32(b + at - 8), load32(b + at)),
                                                        load32(b + at + 8)));  // three of 9
        store32(maxima.reach16_ + at, _mm512_max_epi16(load32(a + at - 3), load32(a + at + 3)));
        store32(maxima.reach20_ + at, _mm512_max_epi16(load32(a + at - 7), load32(a + at + 7)));
        if (at + 32 >= kTo) break;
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
