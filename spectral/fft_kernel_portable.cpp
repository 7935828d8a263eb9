// The transform, window and power kernels in plain C++, one value at a time.
#include "fft_kernels.h"
#include "fixed_fft.h"

#include <algorithm>
#include <array>

namespace sonmark {

namespace {

// The L-butterfly on elements a, a+Q, a+2Q, a+3Q with twiddle index k.
inline void lButterfly(int32_t* re, int32_t* im, int32_t a, int32_t quarter, int32_t cc1, int32_t ss1,
                       int32_t cc3, int32_t ss3) {
    const int32_t b = a + quarter, c = b + quarter, d = c + quarter;
    const int32_t dr02 = re[a] - re[c];
    const int32_t di02 = im[a] - im[c];
    const int32_t dr13 = re[b] - re[d];
    const int32_t di13 = im[b] - im[d];
    re[a] += re[c];
    im[a] += im[c];
    re[b] += re[d];
    im[b] += im[d];
    const int32_t p = dr02 + di13;
    const int32_t q = dr13 - di02;
    const int32_t u = dr02 - di13;
    const int32_t w = dr13 + di02;
    re[c] = mulQ30(cc1, p) - mulQ30(ss1, q);
    im[c] = mulQ30(cc1, -q) - mulQ30(ss1, p);
    re[d] = mulQ30(cc3, u) + mulQ30(ss3, w);
    im[d] = mulQ30(cc3, w) - mulQ30(ss3, u);
}

// The block of 4 at a without its last element (an odd position): its
// twiddles are 1 and 0, so x2 = (p, -q) exactly as above.
inline void blockOf4WithoutLast(int32_t* re, int32_t* im, int32_t a) {
    const int32_t dr02 = re[a] - re[a + 2];
    const int32_t di02 = im[a] - im[a + 2];
    const int32_t dr13 = re[a + 1] - re[a + 3];
    const int32_t di13 = im[a + 1] - im[a + 3];
    re[a] += re[a + 2];
    im[a] += im[a + 2];
    re[a + 1] += re[a + 3];
    im[a + 1] += im[a + 3];
    re[a + 2] = dr02 + di13;
    im[a + 2] = di02 - dr13;
}

// kEven: bins 0..1023 alone, the even positions; the second output of every
// pair and the last element of every block of 4 are left out.
template <bool kEven>
void stages(const FftPlan& plan, int32_t* re, int32_t* im) {
    for (const FftStage& stage : plan.stages) {
        const int32_t q = stage.quarter;
        const int32_t* cc1 = plan.cc1.data() + stage.twiddleOffset;
        const int32_t* ss1 = plan.ss1.data() + stage.twiddleOffset;
        const int32_t* cc3 = plan.cc3.data() + stage.twiddleOffset;
        const int32_t* ss3 = plan.ss3.data() + stage.twiddleOffset;
        const int32_t* starts = plan.blockStarts.data() + stage.blockOffset;
        if (kEven && q == 1) {
            for (int32_t b = 0; b < stage.blockCount; ++b) blockOf4WithoutLast(re, im, starts[b]);
            continue;
        }
        for (int32_t b = 0; b < stage.blockCount; ++b) {
            for (int32_t t = 0; t < q; ++t) lButterfly(re, im, starts[b] + t, q, cc1[t], ss1[t], cc3[t], ss3[t]);
        }
    }
    for (const int32_t a : plan.pairStarts) {
        const int32_t r0 = re[a], i0 = im[a], r1 = re[a + 1], i1 = im[a + 1];
        re[a] = r0 + r1;
        im[a] = i0 + i1;
        if (!kEven) {
            re[a + 1] = r0 - r1;
            im[a + 1] = i0 - i1;
        }
    }
}

}  // namespace

void fftStagesPortable(const FftPlan& plan, int32_t* re, int32_t* im) { stages<false>(plan, re, im); }

// The plain form has no first stage of its own: it zeroes im and runs all.
void fftStagesRealInputPortable(const FftPlan& plan, int32_t* re, int32_t* im) {
    std::fill_n(im, kFftPoints, 0);
    stages<false>(plan, re, im);
}

void fftStagesRealInputLowBinsPortable(const FftPlan& plan, int32_t* re, int32_t* im) {
    std::fill_n(im, kFftPoints, 0);
    stages<true>(plan, re, im);
}

void realWindowPortable(const int16_t* samples, const double* window, int32_t* re) {
    for (int j = 0; j < kFftPoints; ++j) {
        // |s * w| < 32768, so the truncating conversion is always defined.
        re[j] = static_cast<int32_t>(static_cast<double>(samples[j]) * window[j]);
    }
}

void windowPortable(const int16_t* samples, const double* window, int32_t* re, int32_t* im) {
    realWindowPortable(samples, window, re);
    std::fill_n(im, kFftPoints, 0);
}

void powersPortable(const int32_t* re, const int32_t* im, double* even, double* odd) {
    const std::array<int32_t, kFftPoints>& position = FftPlan::get().bitReverse;
    const auto power = [&](int bin) {
        const double r = re[position[bin]];
        const double m = im[position[bin]];
        return (r * r + m * m) * 9.313225746154785e-10;  // 2^-30
    };
    for (int i = 0; i < kFftPoints / 4; ++i) {
        even[i] = power(2 * i);
        odd[i] = power(2 * i + 1);
    }
}

}  // namespace sonmark
