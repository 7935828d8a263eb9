/*
 * Checks the way from 16-bit samples to rows of spectral power: the window table, its fixed-point
 * multiplication, and the cutting of a stream into frames of 2048 samples that start 512 apart.
 * PowerSpectrogram keeps unfinished samples between calls, so the tests feed it through Feeder,
 * which holds one spectrogram and gathers its rows. Most expected values are exact, because a
 * change in rounding is meant to show.
 */
#include "spectral/power_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "test_signals.h"

namespace sonmark {
namespace {

TEST(AnalysisWindow, Values) {
    const AnalysisWindow w = makeAnalysisWindow();
    // The values fit 0.5 - 0.5 * cos(2 * pi * (k + 1) / 2049): symmetric, with no zero at either
    // end, and a sum of 2049 / 2 = 1024.5.
    EXPECT_EQ(w[0], 2.350798951167299e-06);
    EXPECT_EQ(w[2047], 2.350798951167299e-06);
    EXPECT_EQ(w[1023], 0.9999994122999168);
    EXPECT_EQ(w[1024], 0.9999994122999168);
    EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 1024.5, 1e-9);
}

TEST(AnalysisWindow, TruncatesTowardZero) {
    AnalysisWindow w;
    w.fill(0.9999);
    w[2] = 0.5;
    std::array<int16_t, kFrameLength> s{};
    s[0] = 3;
    s[1] = -3;
    s[2] = -32768;
    std::array<FixedComplex, kFrameLength> out;
    // 3 * 0.9999 = 2.9997 becomes 2 and -2.9997 becomes -2; rounding would give 3 and -3, and a
    // floor would give -3 for the second.
    applyWindow(s, w, out);
    EXPECT_EQ(out[0].re, 2);
    EXPECT_EQ(out[1].re, -2);
    EXPECT_EQ(out[2].re, -16384);
    EXPECT_EQ(out[0].im, 0);
}

// Feeds blocks and collects every row produced, in order.
struct Feeder {
    PowerSpectrogram spectrogram;
    std::vector<PowerRow> rows;

    int64_t feed(const int16_t* samples, int64_t count) {
        // Must be asked before computePowerRows, since the answer depends on the samples still
        // pending and that call changes them.
        std::vector<PowerRow> produced(static_cast<size_t>(spectrogram.framesCompletedBy(count)));
        const int64_t frames = spectrogram.computePowerRows(samples, count, produced);
        rows.insert(rows.end(), produced.begin(), produced.end());
        return frames;
    }
};

TEST(PowerSpectrogram, FullScaleConstantFrame) {
    Feeder f;
    const std::vector<int16_t> block(2048, -32768);
    ASSERT_EQ(f.feed(block.data(), 2048), 1);
    EXPECT_EQ(f.spectrogram.pendingSampleCount(), 1536);
    const PowerRow& row = f.rows[0];
    // With -32768 taken as -1.0, bin 0 sums the window to about 1024.5, whose square is
    // 1049600.25. Truncating each product toward zero takes off the small rest.
    EXPECT_EQ(row[0], 1049535.2817976186);
    EXPECT_EQ(row[1], 262015.78845616896);
    EXPECT_EQ(row[2], 0.027561426162719727);
    EXPECT_EQ(row[3], 0.0022702114656567574);
    EXPECT_EQ(row[4], 0.0011228397488594055);
}

TEST(PowerSpectrogram, FramesAndLeftovers) {
    struct Case { std::vector<int32_t> blocks; std::vector<int64_t> frames; std::vector<int32_t> leftovers; };
    // Leftover = pending + block - 512 * frames. In the fifth case 1000 + 3000 gives 4 frames and
    // leaves 4000 - 2048 = 1952; 500 more give one frame and leave 2452 - 512 = 1940.
    const Case cases[] = {
        {{2047, 1}, {0, 1}, {2047, 1536}},
        {{2048}, {1}, {1536}},
        {{2559}, {1}, {2047}},
        {{2560}, {2}, {1536}},
        {{1000, 3000, 500}, {0, 4, 1}, {1000, 1952, 1940}},
        {{1000, 0}, {0, 0}, {1000, 1000}},
    };
    const std::vector<int16_t> stream = testing::lcgStream(10000);
    for (const Case& c : cases) {
        Feeder f;
        size_t offset = 0;
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            EXPECT_EQ(f.feed(stream.data() + offset, c.blocks[i]), c.frames[i]);
            EXPECT_EQ(f.spectrogram.pendingSampleCount(), c.leftovers[i]);
            offset += c.blocks[i];
        }
    }
}

TEST(PowerSpectrogram, RowsDoNotDependOnTheCut) {
    const std::vector<int16_t> stream = testing::musicLikeStream(4500, 3);
    Feeder whole;
    whole.feed(stream.data(), 4500);
    ASSERT_EQ(whole.rows.size(), 5u);
    Feeder cut;
    cut.feed(stream.data(), 1000);
    // The cut at 1000 falls inside frames 0 and 1, the one at 4000 inside frame 4 (samples
    // 2048..4095), so these frames must be joined from two blocks.
    cut.feed(stream.data() + 1000, 3000);
    cut.feed(stream.data() + 4000, 500);
    ASSERT_EQ(cut.rows.size(), 5u);
    for (size_t r = 0; r < 5; ++r) EXPECT_EQ(cut.rows[r], whole.rows[r]) << "row " << r;
}

TEST(PowerSpectrogram, QuietInputGivesExactZeros) {
    std::vector<int16_t> block(4096);
    // Samples are -1, 0 and 1. Every window value is below 1, so each product truncates to 0
    // before the transform.
    for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<int16_t>(int(k % 3) - 1);
    Feeder f;
    f.feed(block.data(), 4096);
    for (const PowerRow& row : f.rows) {
        for (double p : row) ASSERT_EQ(p, 0.0);
    }
}

TEST(PowerSpectrogram, PowersAreExactMultiplesOfTwoToTheMinus30) {
    const std::vector<int16_t> stream = testing::lcgStream(6000);
    Feeder f;
    f.feed(stream.data(), 6000);
    for (const PowerRow& row : f.rows) {
        for (double p : row) {
            // Scaling by 2^30 only changes the exponent of a double, so the test adds no rounding
            // of its own.
            const double units = p * 1073741824.0;
            ASSERT_EQ(units, std::floor(units));
        }
    }
}

}  // namespace
}  // namespace sonmark
