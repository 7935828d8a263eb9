#include "spectral/fixed_fft.h"

#include <cmath>

namespace sonmark {

FixedFft::FixedFft() {
    // 6.28318530717958 sits a few ulps below 2*pi; for 2048 points it gives
    // the same tables, and the tables are what the output is defined by.
    for (int n = 0; n < pointCount_; ++n) {
        const double angle = (static_cast<double>(n) * 6.28318530717958) / 2048.0;
        cosTable_[n] = static_cast<int32_t>(std::cos(angle) * 1073741824.0);
        sinTable_[n] = static_cast<int32_t>(std::sin(angle) * 1073741824.0);
    }
    bitReverseTable_[0] = 0;
    int32_t r = 0;
    for (int n = 0; n < pointCount_ - 1; ++n) {
        int32_t k = pointCount_ / 2;
        while (k <= r) {
            r -= k;
            k /= 2;
        }
        r += k;
        bitReverseTable_[n + 1] = r;
    }
}

namespace {

// One L-shaped butterfly on x0..x3 with twiddles W^(t*e) and W^(3*t*e).
inline void lButterfly(FixedComplex& x0, FixedComplex& x1, FixedComplex& x2, FixedComplex& x3,
                       int32_t cc1, int32_t ss1, int32_t cc3, int32_t ss3) {
    const int32_t dr02 = x0.re - x2.re;
    const int32_t di02 = x0.im - x2.im;
    const int32_t dr13 = x1.re - x3.re;
    const int32_t di13 = x1.im - x3.im;
    x0.re += x2.re;
    x0.im += x2.im;
    x1.re += x3.re;
    x1.im += x3.im;
    const int32_t p = dr02 + di13;
    const int32_t q = dr13 - di02;
    const int32_t u = dr02 - di13;
    const int32_t w = dr13 + di02;
    x2.re = mulQ30(cc1, p) - mulQ30(ss1, q);
    x2.im = mulQ30(cc1, -q) - mulQ30(ss1, p);
    x3.re = mulQ30(cc3, u) + mulQ30(ss3, w);
    x3.im = mulQ30(cc3, w) - mulQ30(ss3, u);
}

}  // namespace

void FixedFft::transform(std::span<FixedComplex, kFftPoints> data) const {
    const int32_t n = pointCount_;
    FixedComplex* x = data.data();

    for (int32_t length = n; length >= 4; length /= 2) {
        const int32_t quarter = length / 4;
        const int32_t stride0 = n / length;  // twiddle index step
        for (int32_t t = 0; t < quarter; ++t) {
            const int32_t cc1 = cosTable_[t * stride0];
            const int32_t ss1 = sinTable_[t * stride0];
            const int32_t cc3 = cosTable_[3 * t * stride0];
            const int32_t ss3 = sinTable_[3 * t * stride0];
            int32_t first = t;
            int32_t stride = 2 * length;
            while (first < n - 1) {
                for (int32_t i0 = first; i0 < n - 1; i0 += stride) {
                    lButterfly(x[i0], x[i0 + quarter], x[i0 + 2 * quarter], x[i0 + 3 * quarter],
                               cc1, ss1, cc3, ss3);
                }
                first = 2 * stride - length + t;
                stride *= 4;
            }
        }
    }

    for (int32_t first = 0, stride = 4; first < n - 1; first = 2 * stride - 2, stride *= 4) {
        for (int32_t i0 = first; i0 < n; i0 += stride) {
            const FixedComplex a = x[i0];
            const FixedComplex b = x[i0 + 1];
            x[i0] = {a.re + b.re, a.im + b.im};
            x[i0 + 1] = {a.re - b.re, a.im - b.im};
        }
    }

    for (int32_t k = 0; k < n - 1; ++k) {
        const int32_t r = bitReverseTable_[k];
        if (k < r) {
            const FixedComplex tmp = x[k];
            x[k] = x[r];
            x[r] = tmp;
        }
    }
}

}  // namespace sonmark
