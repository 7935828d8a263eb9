/*
 * Pins the 2048-point integer FFT to exact values, so that a change in its tables, rounding or
 * order of products shows up as a failed comparison. The tests first check the cosine, sine and
 * bit-reversal tables and the Q30 product, then run whole frames whose spectra can be worked out
 * by hand. One frame goes through the analysis window first, as real samples do. The last test
 * compares random input with a floating-point DFT and allows a tolerance, where the others demand
 * equality.
 */
#include "spectral/fixed_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "spectral/analysis_window.h"

namespace sonmark {
namespace {

using Frame = std::array<FixedComplex, kFftPoints>;

// Takes the frame by value because the transform works in place, so callers can still compare the
// output with their input. The static transform is built on first use and shared by later calls.
Frame transformed(Frame frame) {
    static const FixedFft fft;
    fft.transform(frame);
    return frame;
}

Frame constantFrame(int32_t re, int32_t im = 0) {
    Frame f;
    f.fill({re, im});
    return f;
}

// The tables hold one full turn in 2048 steps, scaled by 2^30 = 1073741824. Index 256 is an eighth
// of a turn, where both values are equal, and index 2047 mirrors index 1 with the sine negated.
TEST(FixedFftTables, TellingEntries) {
    const FixedFft fft;
    struct Entry { int index; int32_t cos, sin; };
    const Entry entries[] = {
        {0, 1073741824, 0},          {1, 1073736770, 3294193},      {2, 1073721611, 6588355},
        {256, 759250124, 759250124}, {512, 0, 1073741824},          {768, -759250124, 759250124},
        {1024, -1073741824, 0},      {1536, 0, -1073741824},        {2047, 1073736770, -3294193},
    };
    for (const Entry& e : entries) {
        EXPECT_EQ(fft.cosTable()[e.index], e.cos) << "cos entry " << e.index;
        EXPECT_EQ(fft.sinTable()[e.index], e.sin) << "sin entry " << e.index;
    }
    EXPECT_EQ(fft.bitReverseTable()[0], 0);
    EXPECT_EQ(fft.bitReverseTable()[1], 1024);
    EXPECT_EQ(fft.bitReverseTable()[2], 512);
    EXPECT_EQ(fft.bitReverseTable()[3], 1536);
    EXPECT_EQ(fft.bitReverseTable()[2047], 2047);
    for (int n = 0; n < kFftPoints; ++n) {
        int reversed = 0;
        // Eleven bits address 2048 points, and bit b moves to bit 10 - b. For n = 3, bits 0 and 1
        // go to 10 and 9, giving 1024 + 512 = 1536.
        for (int b = 0; b < 11; ++b) reversed |= ((n >> b) & 1) << (10 - b);
        ASSERT_EQ(fft.bitReverseTable()[n], reversed) << n;
    }
}

TEST(FixedFftTables, MulQ30RoundsDown) {
    EXPECT_EQ(mulQ30(1 << 30, 12345), 12345);
    EXPECT_EQ(mulQ30(1, 1), 0);
    EXPECT_EQ(mulQ30(-1, 1), -1);  // floor, not toward zero
    // 3 * -2^29 / 2^30 is -1.5, which rounds down to -2.
    EXPECT_EQ(mulQ30(3, -(1 << 29)), -2);
}

void expectOnlyBin0(const Frame& out, FixedComplex bin0) {
    EXPECT_EQ(out[0].re, bin0.re);
    EXPECT_EQ(out[0].im, bin0.im);
    for (int k = 1; k < kFftPoints; ++k) {
        ASSERT_EQ(out[k].re, 0) << k;
        ASSERT_EQ(out[k].im, 0) << k;
    }
}

TEST(FixedFftTransform, ConstantInputs) {
    // Bin 0 is the plain sum, 2048 times the constant: 32767 * 2048 = 67106816. The other bins
    // must cancel to exactly 0, with no rounding left over.
    expectOnlyBin0(transformed(constantFrame(1)), {2048, 0});
    expectOnlyBin0(transformed(constantFrame(32767)), {67106816, 0});
    expectOnlyBin0(transformed(constantFrame(-32768)), {-67108864, 0});
}

TEST(FixedFftTransform, ImpulsesAtZeroAreFlat) {
    for (int32_t a : {1, -1, 77, 32767, -32768}) {
        for (bool imaginary : {false, true}) {
            Frame in = constantFrame(0);
            in[0] = imaginary ? FixedComplex{0, a} : FixedComplex{a, 0};
            const Frame out = transformed(in);
            for (int k = 0; k < kFftPoints; ++k) {
                ASSERT_EQ(out[k].re, in[0].re) << a << " bin " << k;
                ASSERT_EQ(out[k].im, in[0].im) << a << " bin " << k;
            }
        }
    }
}

// Exact arithmetic would give bin 1 as about (1048571.07, -3216.99). The expected integers include
// the rounding of each product on the way, so a rearrangement that is equal on paper can still
// fail here.
TEST(FixedFftTransform, ImpulseAtOneFollowsTheRoundingRule) {
    Frame in = constantFrame(0);
    in[1] = {1048576, 0};
    const Frame out = transformed(in);
    struct Bin { int k; int32_t re, im; };
    const Bin bins[] = {{0, 1048576, 0},         {1, 1048571, -3216},   {2, 1048556, -6433},
                        {256, 741455, -741455},  {512, 0, -1048576},    {1023, -1048568, -3218},
                        {1024, -1048576, 0},     {2047, 1048568, 3218}};
    for (const Bin& b : bins) {
        EXPECT_EQ(out[b.k].re, b.re) << "bin " << b.k;
        EXPECT_EQ(out[b.k].im, b.im) << "bin " << b.k;
    }
}

// The 1024 pairs each add 32767 - 32768 = -1 to bin 0, giving -1024. Bin 1024 flips the sign of
// the odd samples, giving 1024 * 65535 = 67107840.
TEST(FixedFftTransform, AlternatingInput) {
    Frame in;
    for (int n = 0; n < kFftPoints; ++n) in[n] = {n % 2 == 0 ? 32767 : -32768, 0};
    const Frame out = transformed(in);
    EXPECT_EQ(out[0].re, -1024);
    EXPECT_EQ(out[1024].re, 67107840);
    for (int k = 0; k < kFftPoints; ++k) {
        if (k == 0 || k == 1024) continue;
        ASSERT_EQ(out[k].re, 0) << k;
        ASSERT_EQ(out[k].im, 0) << k;
    }
}

TEST(FixedFftTransform, WindowedConstantBin3) {
    const AnalysisWindow window = makeAnalysisWindow();
    std::array<int16_t, kFrameLength> samples;
    samples.fill(-32768);
    Frame frame;
    applyWindow(samples, window, frame);
    const Frame out = transformed(frame);
    EXPECT_EQ(out[3].re, 1561);
    EXPECT_EQ(out[3].im, 30);
    EXPECT_EQ(out[0].re, -33569777);
    EXPECT_EQ(out[0].im, 0);
}

// The integer transform tracks the exact DFT closely: its error comes from
// rounding every product down, a few hundred units at most at full scale.
TEST(FixedFftTransform, StaysCloseToTheExactDft) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> value(-32768, 32767);
    Frame in;
    for (FixedComplex& c : in) c = {value(rng), value(rng)};
    const Frame out = transformed(in);
    double worst = 0.0;
    // A step of 37 samples 56 bins, both even and odd, since the direct sum costs 2048 terms for
    // each bin.
    for (int k = 0; k < kFftPoints; k += 37) {
        double re = 0.0, im = 0.0;
        for (int n = 0; n < kFftPoints; ++n) {
            // Reducing n * k modulo 2048 keeps the angle within one turn, so the reference loses
            // no precision to large arguments.
            const double angle = -2.0 * std::numbers::pi * static_cast<double>((int64_t{n} * k) % kFftPoints) / kFftPoints;
            re += in[n].re * std::cos(angle) - in[n].im * std::sin(angle);
            im += in[n].re * std::sin(angle) + in[n].im * std::cos(angle);
        }
        worst = std::max({worst, std::abs(re - out[k].re), std::abs(im - out[k].im)});
    }
    EXPECT_LT(worst, 1000.0);
}

}  // namespace
}  // namespace sonmark
