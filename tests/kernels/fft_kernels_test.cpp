// Every FFT kernel against the literal transform, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "reference/reference_fft.h"
#include "spectral/analysis_window.h"
#include "spectral/fixed_fft.h"
#include "spectral/power_rows.h"

namespace sonmark {
namespace {

using Frame = std::array<FixedComplex, kFftPoints>;

// Inputs within the transform's headroom: windowed 16-bit samples (the real
// use), full-scale real and complex noise, and sparse impulses.
std::vector<Frame> inputs() {
    // The fixed seed gives every kernel family the same 80 frames in the same order: 40 windowed,
    // 20 noise, 20 impulse. Adding or moving a draw changes the frames after it, and two tests
    // lean on the layout: one takes frame 3, another counts the real frames.
    std::mt19937 rng(20261222);
    std::uniform_int_distribution<int32_t> full(-32768, 32768);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    const AnalysisWindow window = makeAnalysisWindow();
    std::vector<Frame> frames;
    for (int k = 0; k < 40; ++k) {
        Frame f{};
        std::array<int16_t, kFrameLength> s{};
        // The shift lowers the level one bit per frame: at k % 8 = 7 the range -32768..32767
        // becomes -256..255, so small values, where truncation weighs most, are covered too.
        for (auto& v : s) v = static_cast<int16_t>(sample(rng) >> (k % 8));
        applyWindow(s, window, f);
        frames.push_back(f);
    }
    for (int k = 0; k < 20; ++k) {
        Frame f{};
        // Even k gives purely real frames, odd k complex ones; the real-input test counts on the
        // ten real frames. The braces fix the order of the draws, re before im.
        for (auto& c : f) c = {full(rng), k % 2 ? full(rng) : 0};
        frames.push_back(f);
    }
    for (int k = 0; k < 20; ++k) {
        Frame f{};
        // Two draws may hit the same index, and the later value then replaces the earlier, so a
        // frame holds at most five impulses.
        for (int j = 0; j < 5; ++j) f[std::uniform_int_distribution<int>(0, 2047)(rng)] = {full(rng), full(rng)};
        frames.push_back(f);
    }
    return frames;
}

reference::Complex toReference(FixedComplex c) { return {c.re, c.im}; }

class FftKernelTest : public ::testing::TestWithParam<KernelSet> {};

TEST_P(FftKernelTest, MatchesTheLiteralTransform) {
    // GTEST_SKIP returns from the test body, so this check has to stand ahead of the constructor
    // and the transform: past it, the family's own instructions may run.
    if (!kernelSetSupported(GetParam())) GTEST_SKIP() << kernelSetMissingReason(GetParam());
    const FixedFft fft(GetParam());
    for (const Frame& input : inputs()) {
        std::array<reference::Complex, kFftPoints> expected{};
        for (int k = 0; k < kFftPoints; ++k) expected[k] = toReference(input[k]);
        reference::fixedFft(expected);
        Frame actual = input;
        fft.transform(actual);
        for (int k = 0; k < kFftPoints; ++k) {
            ASSERT_EQ(actual[k].re, expected[k].re) << "bin " << k;
            ASSERT_EQ(actual[k].im, expected[k].im) << "bin " << k;
        }
    }
}

TEST_P(FftKernelTest, SplitFormLeavesBinsInBitReversedOrder) {
    if (!kernelSetSupported(GetParam())) GTEST_SKIP() << kernelSetMissingReason(GetParam());
    const FixedFft fft(GetParam());
    const Frame input = inputs()[3];
    Frame natural = input;
    fft.transform(natural);
    alignas(32) int32_t re[kFftPoints], im[kFftPoints];
    for (int k = 0; k < kFftPoints; ++k) {
        re[k] = input[k].re;
        im[k] = input[k].im;
    }
    fft.transformSplit(re, im);
    for (int k = 0; k < kFftPoints; ++k) {
        // Bin k of the natural-order result must sit at the table's entry for k. In an 11-bit
        // reversal, bin 1 sits at 1024 and bin 3 at 1536.
        const int32_t at = fft.bitReverseTable()[k];
        ASSERT_EQ(re[at], natural[k].re);
        ASSERT_EQ(im[at], natural[k].im);
    }
}

// Windowing and powers, from sample frames to channel rows: random samples at
// several scales and the full-scale constants, whose bin 0 is the largest
// power a frame can have.
TEST_P(FftKernelTest, WindowAndPowersFollowTheirRules) {
    if (!kernelSetSupported(GetParam())) GTEST_SKIP() << kernelSetMissingReason(GetParam());
    const TransformKernels kernels = transformKernels(GetParam());
    const AnalysisWindow window = makeAnalysisWindow();
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<std::array<int16_t, kFrameLength>> frames;
    for (int k = 0; k < 12; ++k) {
        std::array<int16_t, kFrameLength> s{};
        // Frames 0 to 9 step down from the full range to -64..63; frames 10 and 11 are the two
        // constants.
        for (auto& v : s) v = static_cast<int16_t>(k < 10 ? sample(rng) >> k : (k == 10 ? -32768 : 32767));
        frames.push_back(s);
    }
    for (const auto& s : frames) {
        alignas(32) int32_t re[kFftPoints], im[kFftPoints];
        kernels.window(s.data(), window.data(), re, im);
        std::array<reference::Complex, kFftPoints> expected{};
        for (int j = 0; j < kFftPoints; ++j) {
            // The cast truncates toward zero, so a product of -1.7 has to become -1 in the kernel
            // too; rounding to nearest would give -2 and fail.
            expected[j] = {static_cast<int32_t>(static_cast<double>(s[j]) * window[j]), 0};
            ASSERT_EQ(re[j], expected[j].re) << "sample " << j;
            ASSERT_EQ(im[j], 0) << "sample " << j;
        }
        reference::fixedFft(expected);
        // Nothing reorders the data between stages and powers, though expected is in natural
        // order: the two kernels of a family must agree on the layout between themselves.
        kernels.stages(FftPlan::get(), re, im);
        ChannelPowers even{}, odd{};
        kernels.powers(re, im, even.data(), odd.data());
        for (int k = 0; k < kBinCount; ++k) {
            const double r = expected[k].re, m = expected[k].im;
            // Even and odd bins go to separate rows, bin k at k / 2: bin 6 is even[3], bin 7 is
            // odd[3]. The comparison is exact, so a kernel has to match this expression to the
            // last bit.
            ASSERT_EQ((k % 2 ? odd : even)[k / 2], (r * r + m * m) * 9.313225746154785e-10) << "bin " << k;
        }
    }
}

// The real-input path of the spectrogram: the window without imaginary
// parts, and the stages that take them as zero, on every real input above.
// im starts as garbage: the window must not write it, the stages not read it.
TEST_P(FftKernelTest, RealInputPathMatchesTheLiteralTransform) {
    if (!kernelSetSupported(GetParam())) GTEST_SKIP() << kernelSetMissingReason(GetParam());
    const TransformKernels kernels = transformKernels(GetParam());
    const AnalysisWindow window = makeAnalysisWindow();
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    for (int k = 0; k < 12; ++k) {
        std::array<int16_t, kFrameLength> s{};
        for (auto& v : s) v = static_cast<int16_t>(k < 10 ? sample(rng) >> k : (k == 10 ? -32768 : 32767));
        alignas(32) int32_t re[kFftPoints], im[kFftPoints];
        std::fill_n(im, kFftPoints, 0x5A5A5A5A);
        kernels.realWindow(s.data(), window.data(), re);
        for (int j = 0; j < kFftPoints; ++j) {
            ASSERT_EQ(re[j], static_cast<int32_t>(static_cast<double>(s[j]) * window[j])) << "sample " << j;
            ASSERT_EQ(im[j], 0x5A5A5A5A) << "sample " << j;
        }
    }
    int realInputs = 0;
    for (const Frame& input : inputs()) {
        // The stages below ignore im, while the reference would use it, so only frames that are
        // zero there can be compared.
        if (std::any_of(input.begin(), input.end(), [](FixedComplex c) { return c.im != 0; })) continue;
        ++realInputs;
        std::array<reference::Complex, kFftPoints> expected{};
        alignas(32) int32_t re[kFftPoints], im[kFftPoints];
        for (int j = 0; j < kFftPoints; ++j) {
            expected[j] = toReference(input[j]);
            re[j] = input[j].re;
            im[j] = static_cast<int32_t>(rng());
        }
        reference::fixedFft(expected);
        int32_t lowRe[kFftPoints], lowIm[kFftPoints];
        // The stages work in place, so the second form needs its copies before the first one runs.
        std::copy_n(re, kFftPoints, lowRe);
        std::copy_n(im, kFftPoints, lowIm);
        kernels.realInputStages(FftPlan::get(), re, im);
        kernels.realInputLowBinStages(FftPlan::get(), lowRe, lowIm);
        for (int b = 0; b < kFftPoints; ++b) {
            const int32_t at = FftPlan::get().bitReverse[b];
            ASSERT_EQ(re[at], expected[b].re) << "bin " << b;
            ASSERT_EQ(im[at], expected[b].im) << "bin " << b;
            // The low-bin form is held only to bins 0 to 1023; what it leaves in the places of the
            // upper bins is not checked.
            if (b >= kFftPoints / 2) continue;
            ASSERT_EQ(lowRe[at], expected[b].re) << "bin " << b << ", low-bin form";
            ASSERT_EQ(lowIm[at], expected[b].im) << "bin " << b << ", low-bin form";
        }
    }
    // The 40 windowed frames and the 10 even noise frames make 50. Without this count the loop
    // could skip every frame and still pass.
    EXPECT_GE(realInputs, 50);
}

INSTANTIATE_TEST_SUITE_P(AllKernels, FftKernelTest, ::testing::ValuesIn(kAllKernelSets),
                         [](const auto& info) { return std::string(kernelSetName(info.param)); });

}  // namespace
}  // namespace sonmark
