// The row maxima with AVX2 on 16-bit keys, sixteen cells per vector, by
// widening windows: maxima over 3 cells, then over three of those (9),
// three of those (27), and finally two windows of 27 shifted by 3 (33
// cells, reach 16) and by 7 (41 cells, reach 20) either way. Each pass
// covers what the next one reads.
#include "landmarks/row_maxima.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace sonmark {

namespace {

#define SONMARK_AVX2 __attribute__((target("avx2")))

// The keys of 16 powers, as powerKey computes them one at a time. Shifting
// the bits of four doubles right by 42 leaves four 22-bit values in the
// low halves of 64-bit lanes; two such vectors interleave into 32-bit
// lanes, the subtraction makes those below the range negative, and the
// saturating pack clamps them into 0..65535. A byte shuffle and a lane
// permutation undo the interleaving.
SONMARK_AVX2 inline __m256i keys16(const double* cells) {
    const auto raw = [&](int k) SONMARK_AVX2 {
        return _mm256_srli_epi64(_mm256_castpd_si256(_mm256_loadu_pd(cells + 4 * k)), 42);
    };
    const __m256i least = _mm256_set1_epi32((1023 - 14) << 10);
    // Cells (0, 4, 1, 5 | 2, 6, 3, 7) and the same for 8..15.
    const __m256i a = _mm256_sub_epi32(_mm256_or_si256(raw(0), _mm256_slli_epi64(raw(1), 32)), least);
    const __m256i b = _mm256_sub_epi32(_mm256_or_si256(raw(2), _mm256_slli_epi64(raw(3), 32)), least);
    // 16-bit lanes (0, 4, 1, 5, 8, 12, 9, 13 | 2, 6, 3, 7, 10, 14, 11, 15).
    const __m256i packed = _mm256_packus_epi32(a, b);
    // Pairs in 32-bit units: (0 1, 4 5, 8 9, 12 13 | 2 3, 6 7, 10 11, 14 15).
    const __m256i pairs = _mm256_shuffle_epi8(
        packed, _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15, 0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12,
                                 13, 10, 11, 14, 15));
    const __m256i ordered = _mm256_permutevar8x32_epi32(pairs, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    return _mm256_xor_si256(ordered, _mm256_set1_epi16(INT16_MIN));
}

SONMARK_AVX2 inline __m256i load16(const PowerKey* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
SONMARK_AVX2 inline void store16(PowerKey* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// out[i] = max(in[i - shift], in[i], in[i + shift]) for i in [from, to): a
// window of width w, three times with shift w, is one of width 3w.
SONMARK_AVX2 void triple(const PowerKey* in, PowerKey* out, int shift, int from, int to) {
    for (int i = from; i < to; i += 16) {
        const __m256i outer = _mm256_max_epi16(load16(in + i - shift), load16(in + i + shift));
        store16(out + i, _mm256_max_epi16(outer, load16(in + i)));
    }
}

}  // namespace

SONMARK_AVX2 void computeRowKeysAvx2(const double* row, RowKeys& keys) {
    PowerKey* x = keys.cells_ + RowKeys::kPad;  // its pads stay the least key
    for (int i = 0; i < kChannelBins; i += 16) store16(x + i, keys16(row + i));
}

SONMARK_AVX2 void computeRowMaximaAvx2(const RowKeys& keys, RowMaxima& maxima) {
    constexpr int kFrom = RowMaxima::kFrom, kTo = RowMaxima::kTo;
    // Scratch for the windows of 3, 9 and 27, laid out as the keys.
    alignas(32) PowerKey scratchA[RowKeys::kSize], scratchB[RowKeys::kSize];
    const PowerKey* x = keys.cells();
    PowerKey* a = scratchA + RowKeys::kPad;
    PowerKey* b = scratchB + RowKeys::kPad;
    // Each pass covers, in whole vectors, the cells that the next one reads
    // (the final one reads 9 .. 518, the 27-pass -9 .. 536, the 9-pass
    // -19 .. 546, the 3-pass the padded row at -33 .. 560).
    triple(x, a, 1, kFrom - 48, kTo + 48);  // 3 cells
    triple(a, b, 3, kFrom - 32, kTo + 32);  // 9
    triple(b, a, 9, kFrom - 16, kTo + 16);  // 27
    for (int i = kFrom; i < kTo; i += 16) {
        store16(maxima.reach12_ + i,
                _mm256_max_epi16(_mm256_max_epi16(load16(b + i - 8), load16(b + i)), load16(b + i + 8)));
        store16(maxima.reach16_ + i, _mm256_max_epi16(load16(a + i - 3), load16(a + i + 3)));
        store16(maxima.reach20_ + i, _mm256_max_epi16(load16(a + i - 7), load16(a + i + 7)));
    }
}

}  // namespace sonmark

#else  // no x86: the dispatcher never selects this kernel

namespace sonmark {
void computeRowKeysAvx2(const double*, RowKeys&) {}
void computeRowMaximaAvx2(const RowKeys&, RowMaxima&) {}
}  // namespace sonmark

#endif
