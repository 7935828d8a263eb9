// The batch kernels of the AVX2 family: eight frames at once, one in each
// 32-bit lane of a ymm register (see lane_transform.h). Only the functions
// of this file carry the AVX2 target, and they run only where the
// processor has it.
#include "fft_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "lane_transform.h"

namespace sonmark {

namespace {

struct Ymm {
    using Reg = __m256i;
    static constexpr int kLanes = 8;
    static SONMARK_LANE_INLINE Reg load(const int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
    static SONMARK_LANE_INLINE void store(int32_t* p, Reg v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
    static SONMARK_LANE_INLINE Reg add(Reg a, Reg b) { return _mm256_add_epi32(a, b); }
    static SONMARK_LANE_INLINE Reg sub(Reg a, Reg b) { return _mm256_sub_epi32(a, b); }
    static SONMARK_LANE_INLINE Reg zero() { return _mm256_setzero_si256(); }
    static SONMARK_LANE_INLINE Reg broadcast(int32_t v) { return _mm256_set1_epi32(v); }
    static SONMARK_LANE_INLINE Reg times4(Reg a) { return _mm256_slli_epi32(a, 2); }
    static SONMARK_LANE_INLINE Reg oddDown(Reg a) { return _mm256_srli_epi64(a, 32); }
    static SONMARK_LANE_INLINE Reg mulEven(Reg a, Reg b) { return _mm256_mul_epi32(a, b); }
    static SONMARK_LANE_INLINE Reg join(Reg evenHigh, Reg oddHigh) {
        return _mm256_blend_epi32(_mm256_srli_epi64(evenHigh, 32), oddHigh, 0xAA);
    }
};

using Transform = lanes::LaneTransform<Ymm>;

// rows[f] holds 8 values of frame f; afterwards rows[k] holds value k of
// all 8 frames.
inline void transpose8(__m256i (&rows)[8]) {
    __m256i a[8], b[8];
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = _mm256_unpacklo_epi32(rows[2 * i], rows[2 * i + 1]);
        a[2 * i + 1] = _mm256_unpackhi_epi32(rows[2 * i], rows[2 * i + 1]);
    }
#pragma GCC unroll 16
    for (int g = 0; g < 2; ++g) {
        b[4 * g + 0] = _mm256_unpacklo_epi64(a[4 * g], a[4 * g + 2]);
        b[4 * g + 1] = _mm256_unpackhi_epi64(a[4 * g], a[4 * g + 2]);
        b[4 * g + 2] = _mm256_unpacklo_epi64(a[4 * g + 1], a[4 * g + 3]);
        b[4 * g + 3] = _mm256_unpackhi_epi64(a[4 * g + 1], a[4 * g + 3]);
    }
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
        rows[k] = _mm256_permute2x128_si256(b[k], b[4 + k], 0x20);
        rows[4 + k] = _mm256_permute2x128_si256(b[k], b[4 + k], 0x31);
    }
}

// rows[j] holds 4 doubles; afterwards rows[k] holds double k of every row.
inline void transpose4(__m256d& r0, __m256d& r1, __m256d& r2, __m256d& r3) {
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    r0 = _mm256_permute2f128_pd(t0, t2, 0x20);
    r1 = _mm256_permute2f128_pd(t1, t3, 0x20);
    r2 = _mm256_permute2f128_pd(t0, t2, 0x31);
    r3 = _mm256_permute2f128_pd(t1, t3, 0x31);
}

}  // namespace

void batchRealInputStagesAvx2(const FftPlan& plan, int32_t* re, int32_t* im) { Transform::realInputStages(plan, re, im); }

void batchRealInputLowBinStagesAvx2(const FftPlan& plan, int32_t* re, int32_t* im) {
    Transform::realInputStagesLowBins(plan, re, im);
}

void batchStagesAvx2(const FftPlan& plan, int32_t* re, int32_t* im) { Transform::stages(plan, re, im); }

// Eight samples of each frame windowed as one at a time, then turned so
// that each sample's eight frames lie together.
void batchWindowAvx2(const int16_t* const* frames, const double* window, int32_t* re) {
    for (int n = 0; n < 2048; n += 8) {
        const __m256d w0 = _mm256_loadu_pd(window + n);
        const __m256d w1 = _mm256_loadu_pd(window + n + 4);
        __m256i rows[8];
#pragma GCC unroll 16
        for (int f = 0; f < 8; ++f) {
            const __m256i s = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(frames[f] + n)));
            const __m128i v0 = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(s)), w0));
            const __m128i v1 = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(s, 1)), w1));
            rows[f] = _mm256_inserti128_si256(_mm256_castsi128_si256(v0), v1, 1);
        }
        transpose8(rows);
#pragma GCC unroll 16
        for (int k = 0; k < 8; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(re + (n + k) * 8), rows[k]);
    }
}

// As the AVX-512 form (see there), with four frames per register half:
// entries 8m .. 8m + 7 of frames 0, 2, 4, 6 from the even lanes and of
// 1, 3, 5, 7 from the odd ones, each frame's eight written as one line,
// the lines read in the order of their addresses.
void batchPowersAvx2(const int32_t* re, const int32_t* im, double* const* even, double* const* odd) {
    const __m256i twoTo22Bits = _mm256_set1_epi64x(0x4150000000000000);
    const __m256d twoTo22 = _mm256_set1_pd(4194304.0);
    const auto toPower = [&](__m256i sum) {
        return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(sum, twoTo22Bits)), twoTo22);
    };
    for (int c = 0; c < 2; ++c) {
        double* const* out = c == 0 ? even : odd;
        for (int p = 0; p < 64; ++p) {
            const int m = lanes::reverseBits(p, 6);
            const int32_t base = c * 1024 + 2 * p;
            __m256d e[8], o[8];
#pragma GCC unroll 16
            for (int j = 0; j < 8; ++j) {
                const int32_t at = (base + 128 * lanes::reverseBits(j, 3)) * 8;
                const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(re + at));
                const __m256i y = _mm256_load_si256(reinterpret_cast<const __m256i*>(im + at));
                const __m256i xo = _mm256_srli_epi64(x, 32), yo = _mm256_srli_epi64(y, 32);
                e[j] = toPower(_mm256_add_epi64(_mm256_mul_epi32(x, x), _mm256_mul_epi32(y, y)));
                o[j] = toPower(_mm256_add_epi64(_mm256_mul_epi32(xo, xo), _mm256_mul_epi32(yo, yo)));
            }
            transpose4(e[0], e[1], e[2], e[3]);
            transpose4(e[4], e[5], e[6], e[7]);
            transpose4(o[0], o[1], o[2], o[3]);
            transpose4(o[4], o[5], o[6], o[7]);
#pragma GCC unroll 16
            for (int k = 0; k < 4; ++k) {
                _mm256_storeu_pd(out[2 * k] + 8 * m, e[k]);
                _mm256_storeu_pd(out[2 * k] + 8 * m + 4, e[4 + k]);
                _mm256_storeu_pd(out[2 * k + 1] + 8 * m, o[k]);
                _mm256_storeu_pd(out[2 * k + 1] + 8 * m + 4, o[4 + k]);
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

#else  // no x86: the dispatcher never selects these

namespace sonmark {
void batchRealInputStagesAvx2(const FftPlan&, int32_t*, int32_t*) {}
void batchStagesAvx2(const FftPlan&, int32_t*, int32_t*) {}
void batchWindowAvx2(const int16_t* const*, const double*, int32_t*) {}
void batchPowersAvx2(const int32_t*, const int32_t*, double* const*, double* const*) {}
}  // namespace sonmark

#endif
