// The row maxima with AVX2, by widening windows: maxima over 3 cells, then
// over three of those (9), three of those (27), and finally two windows of
// 27 shifted by 3 (33 cells, reach 16) and by 7 (41 cells, reach 20) either
// way. Each pass covers what the next one reads, eight cells per vector.
#include "landmarks/row_maxima.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace sonmark {

namespace {

#define SONMARK_AVX2 __attribute__((target("avx2")))

// Eight doubles rounded to float.
SONMARK_AVX2 inline __m256 toFloat(const double* cells) {
    const __m128 lo = _mm256_cvtpd_ps(_mm256_loadu_pd(cells));
    const __m128 hi = _mm256_cvtpd_ps(_mm256_loadu_pd(cells + 4));
    return _mm256_set_m128(hi, lo);
}

// out[i] = max(in[i - shift], in[i], in[i + shift]) for i in [from, to): a
// window of width w, three times with shift w, is one of width 3w.
SONMARK_AVX2 void triple(const float* in, float* out, int shift, int from, int to) {
    for (int i = from; i < to; i += 8) {
        const __m256 outer = _mm256_max_ps(_mm256_loadu_ps(in + i - shift), _mm256_loadu_ps(in + i + shift));
        _mm256_storeu_ps(out + i, _mm256_max_ps(outer, _mm256_loadu_ps(in + i)));
    }
}

}  // namespace

SONMARK_AVX2 void computeRowMaximaAvx2(const double* row, RowMaxima& maxima) {
    constexpr int kFrom = RowMaxima::kFrom, kTo = RowMaxima::kTo;
    // Scratch for the windows of 3, 9 and 27, with the same layout.
    alignas(32) float scratchA[RowMaxima::kSize], scratchB[RowMaxima::kSize];
    float* x = maxima.cells_ + RowMaxima::kPad;  // its pads stay zero
    float* a = scratchA + RowMaxima::kPad;
    float* b = scratchB + RowMaxima::kPad;
    for (int i = 0; i < kChannelBins; i += 8) _mm256_storeu_ps(x + i, toFloat(row + i));
    // Each pass covers, in whole vectors, the cells that the next one reads
    // (the final one reads 9 .. 526, the 27-pass -1 .. 536, the 9-pass
    // -11 .. 546, the 3-pass the padded row at -17 .. 552).
    triple(x, a, 1, kFrom - 32, kTo + 32);  // 3 cells
    triple(a, b, 3, kFrom - 24, kTo + 24);  // 9
    triple(b, a, 9, kFrom - 8, kTo + 8);    // 27
    float* reach16 = maxima.reach16_ + RowMaxima::kPad;
    float* reach20 = maxima.reach20_ + RowMaxima::kPad;
    for (int i = kFrom; i < kTo; i += 8) {
        _mm256_storeu_ps(reach16 + i, _mm256_max_ps(_mm256_loadu_ps(a + i - 3), _mm256_loadu_ps(a + i + 3)));
        _mm256_storeu_ps(reach20 + i, _mm256_max_ps(_mm256_loadu_ps(a + i - 7), _mm256_loadu_ps(a + i + 7)));
    }
}

}  // namespace sonmark

#else  // no x86: the dispatcher never selects this kernel

namespace sonmark {
void computeRowMaximaAvx2(const double*, RowMaxima&) {}
}  // namespace sonmark

#endif
