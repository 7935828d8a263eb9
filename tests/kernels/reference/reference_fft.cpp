/*
 * Computes a forward 2048-point FFT in place on 32-bit integers, by the split-radix method.
 * Butterflies run over block lengths 2048 down to 4, a last pass combines pairs, and a permutation
 * then puts the bins in natural order. Nothing is scaled down on the way, so a bin can grow to
 * about 2048 times the input's size, and inputs must leave that headroom.
 */
#include "reference/reference_fft.h"

#include <cmath>
#include <vector>

namespace sonmark::reference {

namespace {
// The shift rounds down, not toward zero: 3 times 2^29 gives 1, but -3 times 2^29 gives -2. So
// mulQ30(c, -q) and -mulQ30(c, q) can differ, and the signs in the butterfly must stay where they
// are.
int32_t mulQ30(int32_t v, int32_t y) { return static_cast<int32_t>((static_cast<int64_t>(v) * y) >> 30); }
}  // namespace

void fixedFft(std::array<Complex, 2048>& x) {
    const int32_t n = 2048;
    std::vector<int32_t> cosTable(n), sinTable(n), bitReverse(n);
    for (int k = 0; k < n; ++k) {
        const double angle = (static_cast<double>(k) * 6.28318530717958) / 2048.0;
        cosTable[k] = static_cast<int32_t>(std::cos(angle) * 1073741824.0);
        sinTable[k] = static_cast<int32_t>(std::sin(angle) * 1073741824.0);
    }
    int32_t r = 0;
    // Counts with the carry running downward from the top bit: 0, 1024, 512, 1536. It must stop
    // before r = 2047 is stepped, where half would reach 0 and the inner loop never end.
    for (int k = 0; k < n - 1; ++k) {
        int32_t half = n / 2;
        while (half <= r) {
            r -= half;
            half /= 2;
        }
        r += half;
        bitReverse[k + 1] = r;
    }

    for (int32_t length = n; length >= 4; length /= 2) {
        const int32_t q4 = length / 4;
        const int32_t e = n / length;
        for (int32_t t = 0; t < q4; ++t) {
            const int32_t cc1 = cosTable[t * e], ss1 = sinTable[t * e];
            const int32_t cc3 = cosTable[3 * t * e], ss3 = sinTable[3 * t * e];
            // Blocks of one length are unevenly spaced: those of 512 start at 0 and 1024, then,
            // with the next first and stride, at 1536.
            for (int32_t first = t, stride = 2 * length; first < n - 1; first = 2 * stride - length + t, stride *= 4) {
                for (int32_t i0 = first; i0 < n - 1; i0 += stride) {
                    Complex& x0 = x[i0];
                    Complex& x1 = x[i0 + q4];
                    Complex& x2 = x[i0 + 2 * q4];
                    Complex& x3 = x[i0 + 3 * q4];
                    const int32_t dr02 = x0.re - x2.re, di02 = x0.im - x2.im;
                    const int32_t dr13 = x1.re - x3.re, di13 = x1.im - x3.im;
                    x0 = {x0.re + x2.re, x0.im + x2.im};
                    x1 = {x1.re + x3.re, x1.im + x3.im};
                    const int32_t p = dr02 + di13, q = dr13 - di02, u = dr02 - di13, w = dr13 + di02;
                    x2 = {mulQ30(cc1, p) - mulQ30(ss1, q), mulQ30(cc1, -q) - mulQ30(ss1, p)};
                    x3 = {mulQ30(cc3, u) + mulQ30(ss3, w), mulQ30(cc3, w) - mulQ30(ss3, u)};
                }
            }
        }
    }
    for (int32_t first = 0, stride = 4; first < n - 1; first = 2 * stride - 2, stride *= 4) {
        for (int32_t i0 = first; i0 < n; i0 += stride) {
            const Complex a = x[i0], b = x[i0 + 1];
            x[i0] = {a.re + b.re, a.im + b.im};
            x[i0 + 1] = {a.re - b.re, a.im - b.im};
        }
    }
    for (int32_t k = 0; k < n - 1; ++k) {
        const int32_t j = bitReverse[k];
        // Swapping only when k < j exchanges each pair once; a second swap would undo it.
        if (k < j) std::swap(x[k], x[j]);
    }
}

}  // namespace sonmark::reference
