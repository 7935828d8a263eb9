// The transform's stages with AVX2. Blocks of 32 and more elements go stage
// by stage, eight butterflies of one block at once (consecutive t, so
// consecutive elements and twiddles); smaller blocks are finished depth
// first in four-lane registers. Only the functions marked for AVX2 use it,
// and they run only where the processor has it.
#include "spectral/fft_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace sonmark {

namespace {

#define SONMARK_AVX2 __attribute__((target("avx2")))

// floor(a * b / 2^30) in each of eight 32-bit lanes. _mm256_mul_epi32 forms
// the exact 64-bit products of the even lanes; the odd lanes are shifted
// down first. Of each product only bits 30..61 are kept, so a logical shift
// serves as well as the arithmetic one AVX2 lacks for 64-bit lanes.
SONMARK_AVX2 inline __m256i mulQ30x8(__m256i a, __m256i b) {
    const __m256i even = _mm256_mul_epi32(a, b);
    const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    return _mm256_blend_epi32(_mm256_srli_epi64(even, 30), _mm256_slli_epi64(odd, 2), 0xAA);
}

SONMARK_AVX2 inline __m128i mulQ30x4(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epi32(a, b);
    const __m128i odd = _mm_mul_epi32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_blend_epi32(_mm_srli_epi64(even, 30), _mm_slli_epi64(odd, 2), 0xA);
}

SONMARK_AVX2 inline __m256i load8(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
SONMARK_AVX2 inline void store8(int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
SONMARK_AVX2 inline __m128i load4(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
SONMARK_AVX2 inline void store4(int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Eight L-butterflies at a .. a+7 (and +Q, +2Q, +3Q) with twiddles k .. k+7.
SONMARK_AVX2 inline void lButterfly8(int32_t* re, int32_t* im, int32_t a, int32_t quarter, __m256i cc1,
                                     __m256i ss1, __m256i cc3, __m256i ss3) {
    int32_t* r0 = re + a;
    int32_t* i0 = im + a;
    int32_t* r1 = r0 + quarter;
    int32_t* i1 = i0 + quarter;
    int32_t* r2 = r1 + quarter;
    int32_t* i2 = i1 + quarter;
    int32_t* r3 = r2 + quarter;
    int32_t* i3 = i2 + quarter;
    const __m256i x0r = load8(r0), x0i = load8(i0), x1r = load8(r1), x1i = load8(i1);
    const __m256i x2r = load8(r2), x2i = load8(i2), x3r = load8(r3), x3i = load8(i3);
    const __m256i dr02 = _mm256_sub_epi32(x0r, x2r);
    const __m256i di02 = _mm256_sub_epi32(x0i, x2i);
    const __m256i dr13 = _mm256_sub_epi32(x1r, x3r);
    const __m256i di13 = _mm256_sub_epi32(x1i, x3i);
    store8(r0, _mm256_add_epi32(x0r, x2r));
    store8(i0, _mm256_add_epi32(x0i, x2i));
    store8(r1, _mm256_add_epi32(x1r, x3r));
    store8(i1, _mm256_add_epi32(x1i, x3i));
    const __m256i p = _mm256_add_epi32(dr02, di13);
    const __m256i q = _mm256_sub_epi32(dr13, di02);
    const __m256i u = _mm256_sub_epi32(dr02, di13);
    const __m256i w = _mm256_add_epi32(dr13, di02);
    const __m256i minusQ = _mm256_sub_epi32(_mm256_setzero_si256(), q);
    store8(r2, _mm256_sub_epi32(mulQ30x8(cc1, p), mulQ30x8(ss1, q)));
    store8(i2, _mm256_sub_epi32(mulQ30x8(cc1, minusQ), mulQ30x8(ss1, p)));
    store8(r3, _mm256_add_epi32(mulQ30x8(cc3, u), mulQ30x8(ss3, w)));
    store8(i3, _mm256_sub_epi32(mulQ30x8(cc3, w), mulQ30x8(ss3, u)));
}

// Blocks of 16 and fewer elements: one L-butterfly stage with its twiddles,
// then the blocks it leaves (16 -> 8, 4, 4; 8 -> 4, 2, 2; 4 -> 2, 1, 1).

SONMARK_AVX2 inline __m128i swapHalves(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)); }

// Length-2 butterflies on lanes (0, 1) and (2, 3): (a + b, a - b, c + d, c - d).
SONMARK_AVX2 inline __m128i pairs(__m128i v) {
    const __m128i firsts = _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128i seconds = _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 1, 1));
    return _mm_add_epi32(firsts, _mm_sign_epi32(seconds, _mm_setr_epi32(1, -1, 1, -1)));
}

// A block of 4 (the twiddles of t = 0 are exactly 1 and 0, so there are no
// products), then the length-2 butterfly on its first two elements.
SONMARK_AVX2 inline void finish4(__m128i& re, __m128i& im) {
    const __m128i sumRe = _mm_add_epi32(re, swapHalves(re));  // x0+x2, x1+x3
    const __m128i difRe = _mm_sub_epi32(re, swapHalves(re));  // dr02, dr13
    const __m128i sumIm = _mm_add_epi32(im, swapHalves(im));
    const __m128i difIm = _mm_sub_epi32(im, swapHalves(im));  // di02, di13
    // re: (s0 + s1, s0 - s1, dr02 + di13, dr02 - di13)
    const __m128i aRe = _mm_shuffle_epi32(_mm_unpacklo_epi64(sumRe, difRe), _MM_SHUFFLE(2, 2, 0, 0));
    const __m128i bRe = _mm_shuffle_epi32(_mm_unpacklo_epi64(sumRe, difIm), _MM_SHUFFLE(3, 3, 1, 1));
    re = _mm_add_epi32(aRe, _mm_sign_epi32(bRe, _mm_setr_epi32(1, -1, 1, -1)));
    // im: (t0 + t1, t0 - t1, di02 - dr13, di02 + dr13)
    const __m128i aIm = _mm_shuffle_epi32(_mm_unpacklo_epi64(sumIm, difIm), _MM_SHUFFLE(2, 2, 0, 0));
    const __m128i bIm = _mm_shuffle_epi32(_mm_unpacklo_epi64(sumIm, difRe), _MM_SHUFFLE(3, 3, 1, 1));
    im = _mm_add_epi32(aIm, _mm_sign_epi32(bIm, _mm_setr_epi32(1, -1, -1, 1)));
}

// A block of 8: lo holds x0, x1 (two elements each), hi holds x2, x3; c and
// s hold (cc1 of t = 0, 1, cc3 of t = 0, 1) and the same for the sines.
SONMARK_AVX2 inline void finish8(__m128i& loRe, __m128i& loIm, __m128i& hiRe, __m128i& hiIm, __m128i c,
                                 __m128i s) {
    const __m128i difRe = _mm_sub_epi32(loRe, hiRe);  // dr02, dr13
    const __m128i difIm = _mm_sub_epi32(loIm, hiIm);  // di02, di13
    loRe = _mm_add_epi32(loRe, hiRe);
    loIm = _mm_add_epi32(loIm, hiIm);
    const __m128i swappedIm = swapHalves(difIm);          // di13, di02
    const __m128i pw = _mm_add_epi32(difRe, swappedIm);   // p, w
    const __m128i uq = _mm_sub_epi32(difRe, swappedIm);   // u, q
    const __m128i pu = _mm_unpacklo_epi64(pw, uq);        // p, u
    const __m128i qw = _mm_unpackhi_epi64(uq, pw);        // q, w
    const __m128i firstHalfNegated = _mm_setr_epi32(-1, -1, 1, 1);
    const __m128i minusQw = _mm_sign_epi32(qw, firstHalfNegated);  // -q, w
    // x2.re = c1*p - s1*q, x3.re = c3*u + s3*w; x2.im = c1*(-q) - s1*p, x3.im = c3*w - s3*u
    hiRe = _mm_add_epi32(mulQ30x4(c, pu), _mm_sign_epi32(mulQ30x4(s, qw), firstHalfNegated));
    hiIm = _mm_sub_epi32(mulQ30x4(c, minusQw), mulQ30x4(s, pu));
    finish4(loRe, loIm);
    hiRe = pairs(hiRe);
    hiIm = pairs(hiIm);
}

struct Twiddles4 {
    __m128i cc1, ss1, cc3, ss3;
};

// The four L-butterflies of a block of 16 on x0..x3 (four lanes each).
SONMARK_AVX2 inline void lButterfly4(__m128i& x0r, __m128i& x0i, __m128i& x1r, __m128i& x1i, __m128i& x2r,
                                     __m128i& x2i, __m128i& x3r, __m128i& x3i, const Twiddles4& tw) {
    const __m128i dr02 = _mm_sub_epi32(x0r, x2r);
    const __m128i di02 = _mm_sub_epi32(x0i, x2i);
    const __m128i dr13 = _mm_sub_epi32(x1r, x3r);
    const __m128i di13 = _mm_sub_epi32(x1i, x3i);
    x0r = _mm_add_epi32(x0r, x2r);
    x0i = _mm_add_epi32(x0i, x2i);
    x1r = _mm_add_epi32(x1r, x3r);
    x1i = _mm_add_epi32(x1i, x3i);
    const __m128i p = _mm_add_epi32(dr02, di13);
    const __m128i q = _mm_sub_epi32(dr13, di02);
    const __m128i u = _mm_sub_epi32(dr02, di13);
    const __m128i w = _mm_add_epi32(dr13, di02);
    const __m128i minusQ = _mm_sub_epi32(_mm_setzero_si128(), q);
    x2r = _mm_sub_epi32(mulQ30x4(tw.cc1, p), mulQ30x4(tw.ss1, q));
    x2i = _mm_sub_epi32(mulQ30x4(tw.cc1, minusQ), mulQ30x4(tw.ss1, p));
    x3r = _mm_add_epi32(mulQ30x4(tw.cc3, u), mulQ30x4(tw.ss3, w));
    x3i = _mm_sub_epi32(mulQ30x4(tw.cc3, w), mulQ30x4(tw.ss3, u));
}

SONMARK_AVX2 void finishBlockOf16(int32_t* re, int32_t* im, const Twiddles4& tw16, __m128i c8, __m128i s8) {
    __m128i x0r = load4(re), x1r = load4(re + 4), x2r = load4(re + 8), x3r = load4(re + 12);
    __m128i x0i = load4(im), x1i = load4(im + 4), x2i = load4(im + 8), x3i = load4(im + 12);
    lButterfly4(x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i, tw16);
    finish8(x0r, x0i, x1r, x1i, c8, s8);
    finish4(x2r, x2i);
    finish4(x3r, x3i);
    store4(re, x0r), store4(re + 4, x1r), store4(re + 8, x2r), store4(re + 12, x3r);
    store4(im, x0i), store4(im + 4, x1i), store4(im + 8, x2i), store4(im + 12, x3i);
}

SONMARK_AVX2 void finishBlockOf8(int32_t* re, int32_t* im, __m128i c8, __m128i s8) {
    __m128i loRe = load4(re), hiRe = load4(re + 4), loIm = load4(im), hiIm = load4(im + 4);
    finish8(loRe, loIm, hiRe, hiIm, c8, s8);
    store4(re, loRe), store4(re + 4, hiRe), store4(im, loIm), store4(im + 4, hiIm);
}

}  // namespace

SONMARK_AVX2 void fftStagesAvx2(const FftPlan& plan, int32_t* re, int32_t* im) {
    for (int s = 0; s < kFftStages - 3; ++s) {
        const FftStage& stage = plan.stages[s];
        const int32_t quarter = stage.quarter;
        const int32_t* cc1 = plan.cc1.data() + stage.twiddleOffset;
        const int32_t* ss1 = plan.ss1.data() + stage.twiddleOffset;
        const int32_t* cc3 = plan.cc3.data() + stage.twiddleOffset;
        const int32_t* ss3 = plan.ss3.data() + stage.twiddleOffset;
        const int32_t* starts = plan.blockStarts.data() + stage.blockOffset;
        for (int32_t b = 0; b < stage.blockCount; ++b) {
            for (int32_t t = 0; t < quarter; t += 8) {
                lButterfly8(re, im, starts[b] + t, quarter, load8(cc1 + t), load8(ss1 + t), load8(cc3 + t),
                            load8(ss3 + t));
            }
        }
    }
    const FftStage& of16 = plan.stages[kFftStages - 3];
    const FftStage& of8 = plan.stages[kFftStages - 2];
    const Twiddles4 tw16 = {load4(plan.cc1.data() + of16.twiddleOffset), load4(plan.ss1.data() + of16.twiddleOffset),
                            load4(plan.cc3.data() + of16.twiddleOffset), load4(plan.ss3.data() + of16.twiddleOffset)};
    const int32_t at8 = of8.twiddleOffset;
    const __m128i c8 = _mm_setr_epi32(plan.cc1[at8], plan.cc1[at8 + 1], plan.cc3[at8], plan.cc3[at8 + 1]);
    const __m128i s8 = _mm_setr_epi32(plan.ss1[at8], plan.ss1[at8 + 1], plan.ss3[at8], plan.ss3[at8 + 1]);
    for (const int32_t b : plan.blocksOf16) finishBlockOf16(re + b, im + b, tw16, c8, s8);
    for (const int32_t b : plan.lone8Blocks) finishBlockOf8(re + b, im + b, c8, s8);
}

// The window: eight samples widened to 32 bits, each half converted to
// four doubles, multiplied and truncated, exactly as one at a time.
SONMARK_AVX2 void windowAvx2(const int16_t* samples, const double* window, int32_t* re, int32_t* im) {
    for (int j = 0; j < 2048; j += 8) {
        const __m256i s = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + j)));
        const __m256d lo = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(s)), _mm256_loadu_pd(window + j));
        const __m256d hi = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(s, 1)), _mm256_loadu_pd(window + j + 4));
        store8(re + j, _mm256_set_m128i(_mm256_cvttpd_epi32(hi), _mm256_cvttpd_epi32(lo)));
        store8(im + j, _mm256_setzero_si256());
    }
}

}  // namespace sonmark

#else  // no x86: the dispatcher never selects this kernel

namespace sonmark {
void fftStagesAvx2(const FftPlan& plan, int32_t* re, int32_t* im) { fftStagesPortable(plan, re, im); }
void windowAvx2(const int16_t* samples, const double* window, int32_t* re, int32_t* im) {
    windowPortable(samples, window, re, im);
}

}  // namespace sonmark

#endif
