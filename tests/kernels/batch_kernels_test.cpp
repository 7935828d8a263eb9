// The batch kernels (W frames in the lanes of a vector) of every family that
// has them, against the literal transform and the rules of the window and the
// powers, bit for bit, on frames of every kind of edge; and the transformer
// that chooses between batches and single frames, against the portable one.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "reference/reference_fft.h"
#include "spectral/analysis_window.h"
#include "spectral/fft_kernels.h"
#include "spectral/frame_transformer.h"
#include "spectral/power_rows.h"

namespace sonmark {
namespace {

using Samples = std::array<int16_t, kFrameLength>;
using Bins = std::array<reference::Complex, kFftPoints>;

// Noise at several scales, tones, full-scale squares, alternating rails,
// constants, impulses and near-silence.
std::vector<Samples> edgeFrames() {
    std::mt19937 rng(20261225);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<Samples> frames;
    const auto add = [&](auto&& value) {
        Samples s{};
        for (int n = 0; n < kFrameLength; ++n) s[static_cast<size_t>(n)] = static_cast<int16_t>(value(n));
        frames.push_back(s);
    };
    for (const int shift : {0, 4, 8, 12}) add([&](int) { return sample(rng) >> shift; });
    for (const double hz : {50.0, 440.0, 1000.0, 3999.0}) {
        add([&](int n) { return std::lround(32767.0 * std::sin(2.0 * 3.14159265358979 * hz * n / 8000.0)); });
    }
    for (const int period : {2, 16, 100, 2048}) add([&](int n) { return (n / (period / 2)) % 2 == 0 ? 32767 : -32768; });
    add([](int n) { return n % 2 == 0 ? -32768 : 32767; });
    for (const int level : {32767, -32768, 0, 1, -1}) add([&](int) { return level; });
    for (const int at : {0, 1023, 2047}) add([&](int n) { return n == at ? 32767 : 0; });
    add([](int n) { return n == 777 ? -32768 : 0; });
    add([&](int) { return sample(rng) % 2; });
    add([&](int) { return sample(rng) % 4; });
    return frames;
}

// The literal transform of a windowed frame (the window by its rule).
Bins expectedBins(const Samples& s, const AnalysisWindow& window) {
    Bins bins{};
    for (int j = 0; j < kFftPoints; ++j) bins[j] = {static_cast<int32_t>(static_cast<double>(s[j]) * window[j]), 0};
    reference::fixedFft(bins);
    return bins;
}

double expectedPower(const reference::Complex& bin) {
    const double r = bin.re, m = bin.im;
    return (r * r + m * m) * 9.313225746154785e-10;  // 2^-30
}

// A batch's re and im, 64-byte aligned.
struct LaneBuffers {
    struct alignas(64) Line {
        int32_t v[16];
    };
    explicit LaneBuffers(int lanes) : lines(static_cast<size_t>(2 * kFftPoints * lanes / 16)), lanes(lanes) {}
    int32_t* re() { return lines[0].v; }
    int32_t* im() { return lines[0].v + kFftPoints * lanes; }
    std::vector<Line> lines;
    int lanes;
};

class BatchKernelTest : public ::testing::TestWithParam<KernelSet> {};

#define SKIP_WITHOUT_BATCHES(kernels)                                                              \
    if (!kernelSetSupported(GetParam())) GTEST_SKIP() << kernelSetMissingReason(GetParam());      \
    const TransformKernels kernels = transformKernels(GetParam());                                \
    if (kernels.batchLanes == 0) GTEST_SKIP() << "the " << kernelSetName(GetParam()) << " family has no batch kernels"

// Every frame in every lane over the groups: group g puts frame (g + 7f) mod
// N in lane f. Window, stages and powers are checked one after another, with
// the stages of all bins and with those of bins 0..1023 alone (the powers
// read no others).
TEST_P(BatchKernelTest, RealFramesMatchTheLiteralTransformInEveryLane) {
    SKIP_WITHOUT_BATCHES(kernels);
    const int lanes = kernels.batchLanes;
    const AnalysisWindow window = makeAnalysisWindow();
    const std::vector<Samples> frames = edgeFrames();
    const int n = static_cast<int>(frames.size());
    std::vector<Bins> expected;
    for (const Samples& s : frames) expected.push_back(expectedBins(s, window));

    LaneBuffers buffers(lanes);
    std::vector<ChannelPowers> even(static_cast<size_t>(lanes)), odd(static_cast<size_t>(lanes));
    std::mt19937 rng(3);
    for (int g = 0; g < 2 * n; ++g) {
        const bool lowBins = g >= n;
        const int binCount = lowBins ? kFftPoints / 2 : kFftPoints;
        const char* form = lowBins ? "low bins, " : "";
        std::vector<const int16_t*> samples;
        std::vector<double*> evenRows, oddRows;
        std::vector<int> which;
        for (int f = 0; f < lanes; ++f) {
            which.push_back((g + 7 * f) % n);
            samples.push_back(frames[static_cast<size_t>(which.back())].data());
            evenRows.push_back(even[static_cast<size_t>(f)].data());
            oddRows.push_back(odd[static_cast<size_t>(f)].data());
        }
        // im starts as garbage: the real-input stages must write it, never read it.
        for (int k = 0; k < kFftPoints * lanes; ++k) buffers.im()[k] = static_cast<int32_t>(rng());
        kernels.batchWindow(samples.data(), window.data(), buffers.re());
        for (int f = 0; f < lanes; ++f) {
            for (int j = 0; j < kFftPoints; ++j) {
                const int32_t windowed = static_cast<int32_t>(static_cast<double>(samples[f][j]) * window[j]);
                ASSERT_EQ(buffers.re()[j * lanes + f], windowed) << "group " << g << ", lane " << f << ", sample " << j;
            }
        }
        (lowBins ? kernels.batchRealInputLowBinStages : kernels.batchRealInputStages)(FftPlan::get(), buffers.re(),
                                                                                     buffers.im());
        for (int f = 0; f < lanes; ++f) {
            const Bins& bins = expected[static_cast<size_t>(which[f])];
            for (int b = 0; b < binCount; ++b) {
                const int32_t at = FftPlan::get().bitReverse[b] * lanes + f;
                ASSERT_EQ(buffers.re()[at], bins[b].re) << form << "frame " << which[f] << " in lane " << f << ", bin " << b;
                ASSERT_EQ(buffers.im()[at], bins[b].im) << form << "frame " << which[f] << " in lane " << f << ", bin " << b;
            }
        }
        kernels.batchPowers(buffers.re(), buffers.im(), evenRows.data(), oddRows.data());
        for (int f = 0; f < lanes; ++f) {
            const Bins& bins = expected[static_cast<size_t>(which[f])];
            for (int k = 0; k < kBinCount; ++k) {
                const double power = (k % 2 ? odd : even)[static_cast<size_t>(f)][static_cast<size_t>(k / 2)];
                ASSERT_EQ(std::bit_cast<uint64_t>(power), std::bit_cast<uint64_t>(expectedPower(bins[k])))
                    << "frame " << which[f] << " in lane " << f << ", bin " << k;
            }
        }
    }
}

// The complex form on inputs at the transform's headroom: full-scale
// complex noise, real or imaginary only, and sparse impulses.
TEST_P(BatchKernelTest, ComplexFramesMatchTheLiteralTransformInEveryLane) {
    SKIP_WITHOUT_BATCHES(kernels);
    const int lanes = kernels.batchLanes;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int32_t> full(-32768, 32768);
    LaneBuffers buffers(lanes);
    for (int round = 0; round < 4; ++round) {
        std::vector<Bins> inputs(static_cast<size_t>(lanes));
        for (int f = 0; f < lanes; ++f) {
            Bins& x = inputs[static_cast<size_t>(f)];
            const int kind = (round * lanes + f) % 4;
            for (auto& c : x) c = {kind == 2 ? 0 : full(rng), kind == 1 ? 0 : full(rng)};
            if (kind == 3) {
                x = {};
                for (int k = 0; k < 5; ++k) x[std::uniform_int_distribution<int>(0, 2047)(rng)] = {full(rng), full(rng)};
            }
            for (int j = 0; j < kFftPoints; ++j) {
                buffers.re()[j * lanes + f] = x[j].re;
                buffers.im()[j * lanes + f] = x[j].im;
            }
            reference::fixedFft(x);
        }
        kernels.batchStages(FftPlan::get(), buffers.re(), buffers.im());
        for (int f = 0; f < lanes; ++f) {
            for (int b = 0; b < kFftPoints; ++b) {
                const int32_t at = FftPlan::get().bitReverse[b] * lanes + f;
                ASSERT_EQ(buffers.re()[at], inputs[static_cast<size_t>(f)][b].re) << "lane " << f << ", bin " << b;
                ASSERT_EQ(buffers.im()[at], inputs[static_cast<size_t>(f)][b].im) << "lane " << f << ", bin " << b;
            }
        }
    }
}

// The butterflies of t = 0 go without products: their twiddles must be
// exactly 1 and 0 in every stage.
TEST(BatchKernelPremise, FirstTwiddleOfEveryStageIsExactlyOneAndZero) {
    const FftPlan& plan = FftPlan::get();
    for (const FftStage& stage : plan.stages) {
        EXPECT_EQ(plan.cc1[stage.twiddleOffset], 1 << 30);
        EXPECT_EQ(plan.cc3[stage.twiddleOffset], 1 << 30);
        EXPECT_EQ(plan.ss1[stage.twiddleOffset], 0);
        EXPECT_EQ(plan.ss3[stage.twiddleOffset], 0);
    }
}

// Queues of every length up to two batches and more, so that whole batches,
// part-filled ones and single frames all run: each row as the portable
// transformer makes it.
TEST_P(BatchKernelTest, TransformerGivesThePortableRowsForAnyNumberOfFrames) {
    if (!kernelSetSupported(GetParam())) GTEST_SKIP() << kernelSetMissingReason(GetParam());
    const std::vector<Samples> frames = edgeFrames();
    FrameTransformer transformer(GetParam()), portable(KernelSet::kPortable);
    std::vector<ChannelPowers> rows(4 * FrameTransformer::kMaxJobs);
    for (int count = 1; count <= FrameTransformer::kMaxJobs; ++count) {
        for (int f = 0; f < count; ++f) {
            const Samples& s = frames[static_cast<size_t>((count + f) % frames.size())];
            transformer.add({s.data(), rows[4 * f].data(), rows[4 * f + 1].data()});
            portable.add({s.data(), rows[4 * f + 2].data(), rows[4 * f + 3].data()});
        }
        transformer.run();
        portable.run();
        ASSERT_EQ(transformer.queued(), 0);
        for (int f = 0; f < count; ++f) {
            ASSERT_TRUE(rows[4 * f] == rows[4 * f + 2]) << count << " frames, frame " << f << ", even channel";
            ASSERT_TRUE(rows[4 * f + 1] == rows[4 * f + 3]) << count << " frames, frame " << f << ", odd channel";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, BatchKernelTest, ::testing::ValuesIn(kAllKernelSets),
                         [](const auto& info) { return std::string(kernelSetName(info.param)); });

}  // namespace
}  // namespace sonmark
