// The transform's stages with AVX2. Blocks of 32 and more elements go stage
// by stage, eight butterflies of one block at once (consecutive t, so
// consecutive elements and twiddles); smaller blocks are finished depth
// first in the 128-bit halves of registers, two blocks at a time. Only the
// functions marked for AVX2 use it, and they run only where the processor
// has it.
#include "fft_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <array>

namespace sonmark {

namespace {

#define SONMARK_AVX2 __attribute__((target("avx2")))

// The products a * b / 2^30, rounded down, are formed from a4 = 4 * a
// (exact: |a| < 2^28): the high 32 bits of the 64-bit product a4 * b are
// then floor(a * b / 2^30) itself, the low 32 bits of the exact result that
// an arithmetic shift by 30 keeps. _mm256_mul_epi32 multiplies the even
// lanes; the odd lanes go through a second product on copies moved down.
// Sums and differences of two rounded products are taken on the high halves
// in place, and only the result is moved into its lanes.

// Even lanes' products and odd lanes' products (both 64-bit, high halves in
// the odd 32-bit positions).
struct Products8 {
    __m256i even, odd;
};

// Twiddles of eight lanes: the even ones in place, the odd ones moved down.
struct Twiddle8 {
    __m256i even, odd;
};

SONMARK_AVX2 inline __m256i oddDown(__m256i v) { return _mm256_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 1, 1)); }

// An operand scaled by 4, with its odd lanes moved down.
struct Operand8 {
    __m256i even, odd;
};

SONMARK_AVX2 inline Operand8 operand(__m256i a) {
    const __m256i a4 = _mm256_slli_epi32(a, 2);
    return {a4, oddDown(a4)};
}

SONMARK_AVX2 inline Products8 product(const Operand8& a, const Twiddle8& b) {
    return {_mm256_mul_epi32(a.even, b.even), _mm256_mul_epi32(a.odd, b.odd)};
}

// floor(a*b / 2^30) - floor(c*d / 2^30) in each lane (32-bit wrap, as in
// the one-at-a-time form).
SONMARK_AVX2 inline __m256i difference(const Products8& ab, const Products8& cd) {
    const __m256i even = _mm256_sub_epi32(ab.even, cd.even);
    const __m256i odd = _mm256_sub_epi32(ab.odd, cd.odd);
    return _mm256_blend_epi32(oddDown(even), odd, 0xAA);
}

SONMARK_AVX2 inline __m256i sum(const Products8& ab, const Products8& cd) {
    const __m256i even = _mm256_add_epi32(ab.even, cd.even);
    const __m256i odd = _mm256_add_epi32(ab.odd, cd.odd);
    return _mm256_blend_epi32(oddDown(even), odd, 0xAA);
}

// Blocks of 16 and 8 elements go two at a time, one in each 128-bit half
// of a register; every operation below works within the halves. Four lanes
// per half, twiddles repeated in both.
SONMARK_AVX2 inline __m256i lanes4(int32_t a, int32_t b, int32_t c, int32_t d) {
    return _mm256_setr_epi32(a, b, c, d, a, b, c, d);
}

struct Twiddle4 {
    __m256i even, odd;
};

SONMARK_AVX2 inline Twiddle4 twiddle4(__m128i t) {
    const __m256i both = _mm256_broadcastsi128_si256(t);
    return {both, oddDown(both)};
}

struct Products4 {
    __m256i even, odd;
};

SONMARK_AVX2 inline Products4 product(__m256i a, const Twiddle4& b) {
    const __m256i a4 = _mm256_slli_epi32(a, 2);
    return {_mm256_mul_epi32(a4, b.even), _mm256_mul_epi32(oddDown(a4), b.odd)};
}

SONMARK_AVX2 inline __m256i difference(const Products4& ab, const Products4& cd) {
    return _mm256_blend_epi32(oddDown(_mm256_sub_epi32(ab.even, cd.even)), _mm256_sub_epi32(ab.odd, cd.odd), 0xAA);
}

SONMARK_AVX2 inline __m256i sum(const Products4& ab, const Products4& cd) {
    return _mm256_blend_epi32(oddDown(_mm256_add_epi32(ab.even, cd.even)), _mm256_add_epi32(ab.odd, cd.odd), 0xAA);
}

SONMARK_AVX2 inline __m256i load8(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
SONMARK_AVX2 inline void store8(int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
SONMARK_AVX2 inline __m128i load4(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
SONMARK_AVX2 inline void store4(int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Twiddles of one stage for t .. t+7: cc1, -cc1 (so that cc1 * -q is
// formed as -cc1 * q, the same exact product), ss1, cc3, ss3.
struct StageTwiddles8 {
    Twiddle8 cc1, minusCc1, ss1, cc3, ss3;
};

// Loading at t + 1 moves the odd lanes down (the arrays are padded).
SONMARK_AVX2 inline Twiddle8 twiddle8(const int32_t* at) { return {load8(at), load8(at + 1)}; }

// Eight L-butterflies at a .. a+7 (and +Q, +2Q, +3Q).
SONMARK_AVX2 inline void lButterfly8(int32_t* re, int32_t* im, int32_t a, int32_t quarter, const StageTwiddles8& tw) {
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
    const Operand8 p = operand(_mm256_add_epi32(dr02, di13));
    const Operand8 q = operand(_mm256_sub_epi32(dr13, di02));
    const Operand8 u = operand(_mm256_sub_epi32(dr02, di13));
    const Operand8 w = operand(_mm256_add_epi32(dr13, di02));
    store8(r2, difference(product(p, tw.cc1), product(q, tw.ss1)));
    store8(i2, difference(product(q, tw.minusCc1), product(p, tw.ss1)));
    store8(r3, sum(product(u, tw.cc3), product(w, tw.ss3)));
    store8(i3, difference(product(w, tw.cc3), product(u, tw.ss3)));
}

// The same for a block whose imaginary values are all zero (the first stage
// of a real frame): di02 = di13 = 0, so p = u = dr02 and q = w = dr13, and
// the imaginary values are written without being read.
SONMARK_AVX2 inline void lButterfly8RealInput(int32_t* re, int32_t* im, int32_t a, int32_t quarter,
                                              const StageTwiddles8& tw) {
    int32_t* r0 = re + a;
    int32_t* r1 = r0 + quarter;
    int32_t* r2 = r1 + quarter;
    int32_t* r3 = r2 + quarter;
    int32_t* i0 = im + a;
    const __m256i x0r = load8(r0), x1r = load8(r1), x2r = load8(r2), x3r = load8(r3);
    store8(r0, _mm256_add_epi32(x0r, x2r));
    store8(r1, _mm256_add_epi32(x1r, x3r));
    store8(i0, _mm256_setzero_si256());
    store8(i0 + quarter, _mm256_setzero_si256());
    const Operand8 p = operand(_mm256_sub_epi32(x0r, x2r));  // also u
    const Operand8 q = operand(_mm256_sub_epi32(x1r, x3r));  // also w
    store8(r2, difference(product(p, tw.cc1), product(q, tw.ss1)));
    store8(i0 + 2 * quarter, difference(product(q, tw.minusCc1), product(p, tw.ss1)));
    store8(r3, sum(product(p, tw.cc3), product(q, tw.ss3)));
    store8(i0 + 3 * quarter, difference(product(q, tw.cc3), product(p, tw.ss3)));
}

// Blocks of 16 and fewer elements: one L-butterfly stage with its twiddles,
// then the blocks it leaves (16 -> 8, 4, 4; 8 -> 4, 2, 2; 4 -> 2, 1, 1).

SONMARK_AVX2 inline __m256i swapHalves(__m256i v) { return _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)); }

// Length-2 butterflies on lanes (0, 1) and (2, 3): (a + b, a - b, c + d, c - d).
SONMARK_AVX2 inline __m256i pairs(__m256i v) {
    const __m256i firsts = _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 2, 0, 0));
    const __m256i seconds = _mm256_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 1, 1));
    return _mm256_add_epi32(firsts, _mm256_sign_epi32(seconds, lanes4(1, -1, 1, -1)));
}

// A block of 4 (the twiddles of t = 0 are exactly 1 and 0, so there are no
// products), then the length-2 butterfly on its first two elements.
SONMARK_AVX2 inline void finish4(__m256i& re, __m256i& im) {
    const __m256i sumRe = _mm256_add_epi32(re, swapHalves(re));  // x0+x2, x1+x3
    const __m256i difRe = _mm256_sub_epi32(re, swapHalves(re));  // dr02, dr13
    const __m256i sumIm = _mm256_add_epi32(im, swapHalves(im));
    const __m256i difIm = _mm256_sub_epi32(im, swapHalves(im));  // di02, di13
    // re: (s0 + s1, s0 - s1, dr02 + di13, dr02 - di13)
    const __m256i aRe = _mm256_shuffle_epi32(_mm256_unpacklo_epi64(sumRe, difRe), _MM_SHUFFLE(2, 2, 0, 0));
    const __m256i bRe = _mm256_shuffle_epi32(_mm256_unpacklo_epi64(sumRe, difIm), _MM_SHUFFLE(3, 3, 1, 1));
    re = _mm256_add_epi32(aRe, _mm256_sign_epi32(bRe, lanes4(1, -1, 1, -1)));
    // im: (t0 + t1, t0 - t1, di02 - dr13, di02 + dr13)
    const __m256i aIm = _mm256_shuffle_epi32(_mm256_unpacklo_epi64(sumIm, difIm), _MM_SHUFFLE(2, 2, 0, 0));
    const __m256i bIm = _mm256_shuffle_epi32(_mm256_unpacklo_epi64(sumIm, difRe), _MM_SHUFFLE(3, 3, 1, 1));
    im = _mm256_add_epi32(aIm, _mm256_sign_epi32(bIm, lanes4(1, -1, -1, 1)));
}

// A block of 8: lo holds x0, x1 (two elements each), hi holds x2, x3; c and
// s hold (cc1 of t = 0, 1, cc3 of t = 0, 1) and the same for the sines.
SONMARK_AVX2 inline void finish8(__m256i& loRe, __m256i& loIm, __m256i& hiRe, __m256i& hiIm, const Twiddle4& c,
                                 const Twiddle4& s) {
    const __m256i difRe = _mm256_sub_epi32(loRe, hiRe);  // dr02, dr13
    const __m256i difIm = _mm256_sub_epi32(loIm, hiIm);  // di02, di13
    loRe = _mm256_add_epi32(loRe, hiRe);
    loIm = _mm256_add_epi32(loIm, hiIm);
    const __m256i swappedIm = swapHalves(difIm);          // di13, di02
    const __m256i pw = _mm256_add_epi32(difRe, swappedIm);   // p, w
    const __m256i uq = _mm256_sub_epi32(difRe, swappedIm);   // u, q
    const __m256i pu = _mm256_unpacklo_epi64(pw, uq);        // p, u
    const __m256i qw = _mm256_unpackhi_epi64(uq, pw);        // q, w
    const __m256i minusQw = _mm256_sign_epi32(qw, lanes4(-1, -1, 1, 1));  // -q, w
    // x2.re = c1*p - s1*q, x3.re = c3*u + s3*w: the products of lanes 0 and 1
    // (high halves at 32-bit positions 1 of each product) are negated.
    Products4 sqw = product(qw, s);
    const __m256i negateX2 = lanes4(1, -1, 1, 1);
    sqw = {_mm256_sign_epi32(sqw.even, negateX2), _mm256_sign_epi32(sqw.odd, negateX2)};
    hiRe = sum(product(pu, c), sqw);
    // x2.im = c1*(-q) - s1*p, x3.im = c3*w - s3*u
    hiIm = difference(product(minusQw, c), product(pu, s));
    finish4(loRe, loIm);
    hiRe = pairs(hiRe);
    hiIm = pairs(hiIm);
}

struct Twiddles4 {
    Twiddle4 cc1, ss1, cc3, ss3;
};

// The four L-butterflies of a block of 16 on x0..x3 (four lanes per block).
SONMARK_AVX2 inline void lButterfly4(__m256i& x0r, __m256i& x0i, __m256i& x1r, __m256i& x1i, __m256i& x2r,
                                     __m256i& x2i, __m256i& x3r, __m256i& x3i, const Twiddles4& tw) {
    const __m256i dr02 = _mm256_sub_epi32(x0r, x2r);
    const __m256i di02 = _mm256_sub_epi32(x0i, x2i);
    const __m256i dr13 = _mm256_sub_epi32(x1r, x3r);
    const __m256i di13 = _mm256_sub_epi32(x1i, x3i);
    x0r = _mm256_add_epi32(x0r, x2r);
    x0i = _mm256_add_epi32(x0i, x2i);
    x1r = _mm256_add_epi32(x1r, x3r);
    x1i = _mm256_add_epi32(x1i, x3i);
    const __m256i p = _mm256_add_epi32(dr02, di13);
    const __m256i q = _mm256_sub_epi32(dr13, di02);
    const __m256i u = _mm256_sub_epi32(dr02, di13);
    const __m256i w = _mm256_add_epi32(dr13, di02);
    const __m256i minusQ = _mm256_sub_epi32(_mm256_setzero_si256(), q);
    x2r = difference(product(p, tw.cc1), product(q, tw.ss1));
    x2i = difference(product(minusQ, tw.cc1), product(p, tw.ss1));
    x3r = sum(product(u, tw.cc3), product(w, tw.ss3));
    x3i = difference(product(w, tw.cc3), product(u, tw.ss3));
}

// Four elements of block a in the low half, of block b in the high one.
SONMARK_AVX2 inline __m256i load4x2(const int32_t* a, const int32_t* b) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load4(a)), load4(b), 1);
}
SONMARK_AVX2 inline void store4x2(int32_t* a, int32_t* b, __m256i v) {
    store4(a, _mm256_castsi256_si128(v));
    store4(b, _mm256_extracti128_si256(v, 1));
}

// Blocks of 16 at a and b (b may equal a: the same values are stored twice).
SONMARK_AVX2 void finishBlocksOf16(int32_t* re, int32_t* im, int32_t a, int32_t b, const Twiddles4& tw16,
                                   const Twiddle4& c8, const Twiddle4& s8) {
    int32_t* ra = re + a;
    int32_t* rb = re + b;
    int32_t* ia = im + a;
    int32_t* ib = im + b;
    __m256i x0r = load4x2(ra, rb), x1r = load4x2(ra + 4, rb + 4), x2r = load4x2(ra + 8, rb + 8), x3r = load4x2(ra + 12, rb + 12);
    __m256i x0i = load4x2(ia, ib), x1i = load4x2(ia + 4, ib + 4), x2i = load4x2(ia + 8, ib + 8), x3i = load4x2(ia + 12, ib + 12);
    lButterfly4(x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i, tw16);
    finish8(x0r, x0i, x1r, x1i, c8, s8);
    finish4(x2r, x2i);
    finish4(x3r, x3i);
    store4x2(ra, rb, x0r), store4x2(ra + 4, rb + 4, x1r), store4x2(ra + 8, rb + 8, x2r), store4x2(ra + 12, rb + 12, x3r);
    store4x2(ia, ib, x0i), store4x2(ia + 4, ib + 4, x1i), store4x2(ia + 8, ib + 8, x2i), store4x2(ia + 12, ib + 12, x3i);
}

// Blocks of 8 at a and b (b may equal a).
SONMARK_AVX2 void finishBlocksOf8(int32_t* re, int32_t* im, int32_t a, int32_t b, const Twiddle4& c8, const Twiddle4& s8) {
    __m256i loRe = load4x2(re + a, re + b), hiRe = load4x2(re + a + 4, re + b + 4);
    __m256i loIm = load4x2(im + a, im + b), hiIm = load4x2(im + a + 4, im + b + 4);
    finish8(loRe, loIm, hiRe, hiIm, c8, s8);
    store4x2(re + a, re + b, loRe), store4x2(re + a + 4, re + b + 4, hiRe);
    store4x2(im + a, im + b, loIm), store4x2(im + a + 4, im + b + 4, hiIm);
}

// Twiddles of stage s for t .. t+7.
SONMARK_AVX2 inline StageTwiddles8 stageTwiddles8(const FftPlan& plan, int32_t at) {
    return {twiddle8(&plan.cc1[at]), twiddle8(&plan.minusCc1[at]), twiddle8(&plan.ss1[at]), twiddle8(&plan.cc3[at]),
            twiddle8(&plan.ss3[at])};
}

// All the stages. With realInput, every imaginary value of the input is
// zero, and then so are those of the block at 0 in every stage: the first
// half of a block, which becomes the next stage's block there, holds the
// sums x0 + x2 and x1 + x3 of its own real elements.
SONMARK_AVX2 void allStages(const FftPlan& plan, int32_t* re, int32_t* im, bool realInput) {
    for (int s = 0; s < kFftStages - 3; ++s) {
        const FftStage& stage = plan.stages[s];
        const int32_t quarter = stage.quarter;
        const int32_t at = stage.twiddleOffset;
        const int32_t* starts = plan.blockStarts.data() + stage.blockOffset;
        for (int32_t b = 0; b < stage.blockCount; ++b) {
            const int32_t start = starts[b];
            if (realInput && start == 0) {
                for (int32_t t = 0; t < quarter; t += 8) lButterfly8RealInput(re, im, t, quarter, stageTwiddles8(plan, at + t));
            } else {
                for (int32_t t = 0; t < quarter; t += 8) lButterfly8(re, im, start + t, quarter, stageTwiddles8(plan, at + t));
            }
        }
    }
    const FftStage& of16 = plan.stages[kFftStages - 3];
    const FftStage& of8 = plan.stages[kFftStages - 2];
    const Twiddles4 tw16 = {twiddle4(load4(plan.cc1.data() + of16.twiddleOffset)),
                            twiddle4(load4(plan.ss1.data() + of16.twiddleOffset)),
                            twiddle4(load4(plan.cc3.data() + of16.twiddleOffset)),
                            twiddle4(load4(plan.ss3.data() + of16.twiddleOffset))};
    const int32_t at8 = of8.twiddleOffset;
    const Twiddle4 c8 = twiddle4(_mm_setr_epi32(plan.cc1[at8], plan.cc1[at8 + 1], plan.cc3[at8], plan.cc3[at8 + 1]));
    const Twiddle4 s8 = twiddle4(_mm_setr_epi32(plan.ss1[at8], plan.ss1[at8 + 1], plan.ss3[at8], plan.ss3[at8 + 1]));
    const auto twoAtATime = [](const std::vector<int32_t>& blocks, auto&& finish) {
        const size_t n = blocks.size();
        for (size_t k = 0; k + 1 < n; k += 2) finish(blocks[k], blocks[k + 1]);
        if (n % 2 != 0) finish(blocks[n - 1], blocks[n - 1]);
    };
    twoAtATime(plan.blocksOf16, [&](int32_t a, int32_t b) { finishBlocksOf16(re, im, a, b, tw16, c8, s8); });
    twoAtATime(plan.lone8Blocks, [&](int32_t a, int32_t b) { finishBlocksOf8(re, im, a, b, c8, s8); });
}

}  // namespace

SONMARK_AVX2 void fftStagesAvx2(const FftPlan& plan, int32_t* re, int32_t* im) { allStages(plan, re, im, false); }

SONMARK_AVX2 void fftStagesRealInputAvx2(const FftPlan& plan, int32_t* re, int32_t* im) {
    allStages(plan, re, im, true);
}

// The window: four samples at a time converted to four doubles, multiplied
// and truncated, exactly as one at a time. A sample x widened to 64 bits and
// added to the bits of 2^52 + 2^51 gives the bits of the double
// 2^52 + 2^51 + x (|x| < 2^51, the last mantissa bit is worth 1), and
// subtracting that double leaves x exactly: the conversion on integer units
// and one subtraction instead of the slower converting instruction.
SONMARK_AVX2 void realWindowAvx2(const int16_t* samples, const double* window, int32_t* re) {
    const __m256i magicBits = _mm256_set1_epi64x(0x4338000000000000);
    const __m256d magic = _mm256_set1_pd(6755399441055744.0);
    for (int j = 0; j < 2048; j += 4) {
        const __m256i s = _mm256_cvtepi16_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples + j)));
        const __m256d x = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(s, magicBits)), magic);
        const __m256d product = _mm256_mul_pd(x, _mm256_loadu_pd(window + j));
        store4(re + j, _mm256_cvttpd_epi32(product));
    }
}

SONMARK_AVX2 void windowAvx2(const int16_t* samples, const double* window, int32_t* re, int32_t* im) {
    realWindowAvx2(samples, window, re);
    for (int j = 0; j < 2048; j += 8) store8(im + j, _mm256_setzero_si256());
}

// The powers. In the bit-reversed output, bin 2i + c (i < 512) lies at
// c * 1024 + 2 * rev9(i): for i < 128 the eight elements from
// P = c * 1024 + 8 * rev7(i) hold, in their even lanes, the bins of channel
// entries i, i + 256, i + 128 and i + 384, and entry i + 1 (i even) lies
// 512 further on. _mm256_mul_epi32 squares exactly those even lanes into
// 64 bits. The sums are exact integers below 2^52 (a windowed frame's bins
// are below 32768 * 1024.5 < 2^25.01 in modulus). Set into the mantissa
// of 2^22, whose last mantissa bit is worth 2^-30, a sum S gives the double
// 2^22 + S * 2^-30 exactly, and subtracting 2^22 leaves S * 2^-30 exactly
// (a multiple of 2^-30 below 2^22): the same doubles as squaring in double
// and scaling, without the scaling.
SONMARK_AVX2 void powersAvx2(const int32_t* re, const int32_t* im, double* even, double* odd) {
    const __m256i twoTo22Bits = _mm256_set1_epi64x(0x4150000000000000);
    const __m256d twoTo22 = _mm256_set1_pd(4194304.0);
    const auto powers4 = [&](const int32_t* r, const int32_t* m) SONMARK_AVX2 {
        const __m256i x = load8(r), y = load8(m);
        const __m256i sum = _mm256_add_epi64(_mm256_mul_epi32(x, x), _mm256_mul_epi32(y, y));
        return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(sum, twoTo22Bits)), twoTo22);
    };
    static constexpr auto kReversed7 = [] {
        std::array<int32_t, 128> table{};
        for (int i = 0; i < 128; ++i) {
            for (int b = 0; b < 7; ++b) table[i] |= ((i >> b) & 1) << (6 - b);
        }
        return table;
    }();
    for (int c = 0; c < 2; ++c) {
        double* out = c == 0 ? even : odd;
        for (int i = 0; i < 128; i += 2) {
            const int32_t at = c * 1024 + 8 * kReversed7[i];
            const __m256d a = powers4(re + at, im + at);              // i, i + 256, i + 128, i + 384
            const __m256d b = powers4(re + at + 512, im + at + 512);  // the same, plus 1
            const __m256d lo = _mm256_unpacklo_pd(a, b);              // i, i + 1 | i + 128, i + 129
            const __m256d hi = _mm256_unpackhi_pd(a, b);              // i + 256, i + 257 | i + 384, i + 385
            _mm_storeu_pd(out + i, _mm256_castpd256_pd128(lo));
            _mm_storeu_pd(out + i + 128, _mm256_extractf128_pd(lo, 1));
            _mm_storeu_pd(out + i + 256, _mm256_castpd256_pd128(hi));
            _mm_storeu_pd(out + i + 384, _mm256_extractf128_pd(hi, 1));
        }
    }
}

}  // namespace sonmark

#else  // no x86: the dispatcher never selects this kernel

namespace sonmark {
void fftStagesAvx2(const FftPlan& plan, int32_t* re, int32_t* im) { fftStagesPortable(plan, re, im); }
void windowAvx2(const int16_t* samples, const double* window, int32_t* re, int32_t* im) {
    windowPortable(samples, window, re, im);
}
void powersAvx2(const int32_t* re, const int32_t* im, double* even, double* odd) { powersPortable(re, im, even, odd); }
void realWindowAvx2(const int16_t* samples, const double* window, int32_t* re) { realWindowPortable(samples, window, re); }
void fftStagesRealInputAvx2(const FftPlan& plan, int32_t* re, int32_t* im) { fftStagesRealInputPortable(plan, re, im); }

}  // namespace sonmark

#endif
