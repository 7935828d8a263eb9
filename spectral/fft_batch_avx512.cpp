// The batch kernels of the AVX-512 family: sixteen frames at once, one in
// each 32-bit lane of a zmm register (see lane_transform.h). Only the
// functions of this file carry the AVX-512 target, and they run only where
// the processor has it.
#include "fft_kernels.h"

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

#include "lane_transform.h"

namespace sonmark {

namespace {

struct Zmm {
    using Reg = __m512i;
    static constexpr int kLanes = 16;
    static SONMARK_LANE_INLINE Reg load(const int32_t* p) { return _mm512_load_si512(p); }
    static SONMARK_LANE_INLINE void store(int32_t* p, Reg v) { _mm512_store_si512(p, v); }
    static SONMARK_LANE_INLINE Reg add(Reg a, Reg b) { return _mm512_add_epi32(a, b); }
    static SONMARK_LANE_INLINE Reg sub(Reg a, Reg b) { return _mm512_sub_epi32(a, b); }
    static SONMARK_LANE_INLINE Reg zero() { return _mm512_setzero_si512(); }
    static SONMARK_LANE_INLINE Reg broadcast(int32_t v) { return _mm512_set1_epi32(v); }
    static SONMARK_LANE_INLINE Reg times4(Reg a) { return _mm512_slli_epi32(a, 2); }
    static SONMARK_LANE_INLINE Reg oddDown(Reg a) { return _mm512_srli_epi64(a, 32); }
    static SONMARK_LANE_INLINE Reg mulEven(Reg a, Reg b) { return _mm512_mul_epi32(a, b); }
    // Even lanes take the odd 32-bit halves of evenHigh (one merge-masked
    // shuffle), odd lanes keep oddHigh's.
    static SONMARK_LANE_INLINE Reg join(Reg evenHigh, Reg oddHigh) {
        return _mm512_mask_shuffle_epi32(oddHigh, 0x5555, evenHigh, static_cast<_MM_PERM_ENUM>(0xF5));
    }
};

using Transform = lanes::LaneTransform<Zmm>;

// rows[j] holds 8 doubles; afterwards rows[k] holds double k of every row.
inline void transpose8(__m512d (&rows)[8]) {
    __m512d t[8], u[8];
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm512_unpacklo_pd(rows[2 * i], rows[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_pd(rows[2 * i], rows[2 * i + 1]);
    }
    // u: (0 4 | 2 6) of rows 0..3 from the low unpacks, the same of the
    // high ones, then rows 4..7.
#pragma GCC unroll 16
    for (int h = 0; h < 2; ++h) {
        u[4 * h + 0] = _mm512_shuffle_f64x2(t[4 * h], t[4 * h + 2], 0x88);
        u[4 * h + 1] = _mm512_shuffle_f64x2(t[4 * h], t[4 * h + 2], 0xDD);
        u[4 * h + 2] = _mm512_shuffle_f64x2(t[4 * h + 1], t[4 * h + 3], 0x88);
        u[4 * h + 3] = _mm512_shuffle_f64x2(t[4 * h + 1], t[4 * h + 3], 0xDD);
    }
    // u[0]: columns 0, 4 of rows 0..3; u[1]: 2, 6; u[2]: 1, 5; u[3]: 3, 7.
    rows[0] = _mm512_shuffle_f64x2(u[0], u[4], 0x88);
    rows[4] = _mm512_shuffle_f64x2(u[0], u[4], 0xDD);
    rows[2] = _mm512_shuffle_f64x2(u[1], u[5], 0x88);
    rows[6] = _mm512_shuffle_f64x2(u[1], u[5], 0xDD);
    rows[1] = _mm512_shuffle_f64x2(u[2], u[6], 0x88);
    rows[5] = _mm512_shuffle_f64x2(u[2], u[6], 0xDD);
    rows[3] = _mm512_shuffle_f64x2(u[3], u[7], 0x88);
    rows[7] = _mm512_shuffle_f64x2(u[3], u[7], 0xDD);
}

// trunc(s * w) of the 16-bit sample s in the top word of each 64-bit lane.
inline __m512i windowedTopWord(__m512i word, __m512d w) {
    return _mm512_cvttpd_epi64(_mm512_mul_pd(_mm512_cvtepi64_pd(_mm512_srai_epi64(word, 48)), w));
}

}  // namespace

void batchRealInputStagesAvx512(const FftPlan& plan, int32_t* re, int32_t* im) {
    Transform::realInputStages(plan, re, im);
}

void batchRealInputLowBinStagesAvx512(const FftPlan& plan, int32_t* re, int32_t* im) {
    Transform::realInputStagesLowBins(plan, re, im);
}

void batchStagesAvx512(const FftPlan& plan, int32_t* re, int32_t* im) { Transform::stages(plan, re, im); }

// The samples are turned lane-major while still 16 bits wide, which takes
// a fifth of the shuffles of turning the windowed 32-bit values, and then
// go to double without any shuffle: 32 samples of 16 frames are
// interleaved so that each 64-bit lane holds frames 2q and 2q + 1 at
// samples n and n + 1; each of its four 16-bit words, shifted to the top
// and back (sign-extending), is an exact 64-bit integer, converted
// exactly. The product with the weight is the same double as one at a
// time, and its truncation fits 32 bits; the even frames' and the odd
// frames' results are joined into sample n's line by one merge-masked
// shuffle, which moves each odd frame's result up into its 32-bit lane.
void batchWindowAvx512(const int16_t* const* frames, const double* window, int32_t* re) {
    for (int n0 = 0; n0 < 2048; n0 += 32) {
        // rows[2q + u]: the 32-bit pairs (frame 2q, frame 2q + 1) of samples
        // 8l + 4u + 0..3 in 128-bit lane l, i.e. 64-bit lane 2l + h holds
        // sample pair 4l + 2u + h of frames 2q and 2q + 1.
        __m512d rows[2][8];
#pragma GCC unroll 8
        for (int q = 0; q < 8; ++q) {
            const __m512i a = _mm512_loadu_si512(frames[2 * q] + n0);
            const __m512i b = _mm512_loadu_si512(frames[2 * q + 1] + n0);
            rows[0][q] = _mm512_castsi512_pd(_mm512_unpacklo_epi16(a, b));
            rows[1][q] = _mm512_castsi512_pd(_mm512_unpackhi_epi16(a, b));
        }
        // Afterwards rows[u][p] holds sample pair 4(p / 2) + 2u + p % 2 of
        // every frame pair, pair q in 64-bit lane q.
        transpose8(rows[0]);
        transpose8(rows[1]);
#pragma GCC unroll 16
        for (int u = 0; u < 2; ++u) {
#pragma GCC unroll 16
            for (int p = 0; p < 8; ++p) {
                const int n = n0 + 2 * (4 * (p / 2) + 2 * u + p % 2);
                const __m512i z = _mm512_castpd_si512(rows[u][p]);
                const __m512d w0 = _mm512_set1_pd(window[n]);
                const __m512d w1 = _mm512_set1_pd(window[n + 1]);
                const __m512i evenAtN = windowedTopWord(_mm512_slli_epi64(z, 48), w0);
                const __m512i oddAtN = windowedTopWord(_mm512_slli_epi64(z, 32), w0);
                const __m512i evenAtN1 = windowedTopWord(_mm512_slli_epi64(z, 16), w1);
                const __m512i oddAtN1 = windowedTopWord(z, w1);
                _mm512_store_si512(re + n * 16, _mm512_mask_shuffle_epi32(evenAtN, 0xAAAA, oddAtN, _MM_PERM_CCAA));
                _mm512_store_si512(re + (n + 1) * 16,
                                   _mm512_mask_shuffle_epi32(evenAtN1, 0xAAAA, oddAtN1, _MM_PERM_CCAA));
            }
        }
    }
}

// The powers of channel entries 8m .. 8m + 7 of every frame. Entry i of
// channel c is bin 2i + c, which the stages leave at c * 1024 + 2 * rev9(i)
// = c * 1024 + 2 * rev6(m) + 128 * rev3(i - 8m). The loop goes by p =
// rev6(m), so that the lines read follow each other in eight streams 128
// bytes apart, which the prefetcher sees (in the order of m they jump
// around and cost nearly twice as much); the rows take whole lines in any
// order. The squares are exact in
// 64 bits, their sum below 2^52; set into the mantissa of 2^22 (last bit
// worth 2^-30) it gives 2^22 + sum * 2^-30 exactly, and subtracting 2^22
// leaves the power. Even frames come from the even lanes, odd frames from
// the odd ones; a transpose gives each frame its eight entries, one whole
// 64-byte line per store.
void batchPowersAvx512(const int32_t* re, const int32_t* im, double* const* even, double* const* odd) {
    const __m512i twoTo22Bits = _mm512_set1_epi64(0x4150000000000000);
    const __m512d twoTo22 = _mm512_set1_pd(4194304.0);
    const auto toPower = [&](__m512i sum) {
        return _mm512_sub_pd(_mm512_castsi512_pd(_mm512_or_si512(sum, twoTo22Bits)), twoTo22);
    };
    for (int c = 0; c < 2; ++c) {
        double* const* out = c == 0 ? even : odd;
        for (int p = 0; p < 64; ++p) {
            const int m = lanes::reverseBits(p, 6);
            const int32_t base = c * 1024 + 2 * p;
            __m512d evenFrames[8], oddFrames[8];
#pragma GCC unroll 16
            for (int j = 0; j < 8; ++j) {
                const int32_t at = (base + 128 * lanes::reverseBits(j, 3)) * 16;
                const __m512i x = _mm512_load_si512(re + at), y = _mm512_load_si512(im + at);
                const __m512i xo = _mm512_srli_epi64(x, 32), yo = _mm512_srli_epi64(y, 32);
                evenFrames[j] = toPower(_mm512_add_epi64(_mm512_mul_epi32(x, x), _mm512_mul_epi32(y, y)));
                oddFrames[j] = toPower(_mm512_add_epi64(_mm512_mul_epi32(xo, xo), _mm512_mul_epi32(yo, yo)));
            }
            transpose8(evenFrames);
            transpose8(oddFrames);
#pragma GCC unroll 16
            for (int k = 0; k < 8; ++k) {
                _mm512_storeu_pd(out[2 * k] + 8 * m, evenFrames[k]);
                _mm512_storeu_pd(out[2 * k + 1] + 8 * m, oddFrames[k]);
            }
        }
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
void batchRealInputStagesAvx512(const FftPlan&, int32_t*, int32_t*) {}
void batchRealInputLowBinStagesAvx512(const FftPlan&, int32_t*, int32_t*) {}
void batchStagesAvx512(const FftPlan&, int32_t*, int32_t*) {}
void batchWindowAvx512(const int16_t* const*, const double*, int32_t*) {}
void batchPowersAvx512(const int32_t*, const int32_t*, double* const*, double* const*) {}
}  // namespace sonmark

#endif
