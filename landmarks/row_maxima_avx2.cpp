// The row maxima with AVX2, by doubling windows: widths 3, 5, 9, 17, 33
// (reach 16) and 41 (reach 20). Each pass reads its input at two offsets,
// eight cells per vector.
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

// out[i] = max(in[i - shift], in[i + shift]): two windows of width w
// shifted by +-shift cover one of width w + 2 * shift when shift <= (w + 1) / 2.
SONMARK_AVX2 void pass(const float* in, float* out, int shift) {
    for (int i = RowMaxima::kFrom; i < RowMaxima::kTo; i += 8) {
        _mm256_storeu_ps(out + i, _mm256_max_ps(_mm256_loadu_ps(in + i - shift), _mm256_loadu_ps(in + i + shift)));
    }
}

}  // namespace

SONMARK_AVX2 void computeRowMaximaAvx2(const double* row, RowMaxima& maxima) {
    float* x = maxima.cells_ + RowMaxima::kPad;  // its pads stay zero
    float* a = maxima.a_ + RowMaxima::kPad;
    float* b = maxima.b_ + RowMaxima::kPad;
    for (int i = 0; i < kChannelBins; i += 8) _mm256_storeu_ps(x + i, toFloat(row + i));
    for (int i = RowMaxima::kFrom; i < RowMaxima::kTo; i += 8) {
        const __m256 m = _mm256_max_ps(_mm256_loadu_ps(x + i - 1), _mm256_loadu_ps(x + i + 1));
        _mm256_storeu_ps(a + i, _mm256_max_ps(m, _mm256_loadu_ps(x + i)));  // width 3
    }
    pass(a, b, 1);  // width 5
    pass(b, a, 2);  // width 9
    pass(a, b, 4);  // width 17
    pass(b, a, 8);  // width 33: reach 16
    pass(a, b, 4);  // width 41: reach 20
}

}  // namespace sonmark

#else  // no x86: the dispatcher never selects this kernel

namespace sonmark {
void computeRowMaximaAvx2(const double*, RowMaxima&) {}
}  // namespace sonmark

#endif
