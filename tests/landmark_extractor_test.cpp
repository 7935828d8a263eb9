/*
 * Drives LandmarkExtractor from raw samples to fingerprints and reads the state it carries between
 * calls. Samples complete frames, a frame is judged once five rows follow it, and a judged row
 * anchors pairs once 24 more are judged. Several tests stop right at these thresholds, so a shift
 * of one row or one sample shows.
 */
#include "extractor/landmark_extractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "test_signals.h"

namespace sonmark {
namespace {

TEST(Hash, Examples) {
    // 20 * 8192 + (21 - 20 + 75) * 32 + 1 = 163840 + 2432 + 1. The third case has the offset field
    // at 436 - 511 + 75 = 0.
    EXPECT_EQ(composeHash({0, 20, 21, 1}), 166273u);
    EXPECT_EQ(composeHash({0, 100, 99, 5}), 821573u);
    EXPECT_EQ(composeHash({0, 511, 436, 24}), 4186136u);
    // The bit fields: anchor bin, offset + 75, frame delta.
    EXPECT_EQ(composeHash({0, 300, 250, 7}), 300u * 8192 + (250 - 300 + 75) * 32 + 7);
}

TEST(LandmarkExtractor, HistoryRowsAndWhenTheLandmarkStageRuns) {
    const std::vector<int16_t> stream = testing::musicLikeStream(2048 + 512 * 6, 5);
    LandmarkExtractor ex;
    std::vector<Fingerprint> out;
    ex.processBlock(stream.data(), 2048, out);
    EXPECT_EQ(ex.historyRowCount(), 6);  // five zero rows and frame 0
    for (int frame = 1; frame <= 4; ++frame) {
        ex.processBlock(stream.data() + 2048 + 512 * (frame - 1), 512, out);
        EXPECT_EQ(ex.historyRowCount(), 6 + frame);
        EXPECT_EQ(ex.carriedPeakRowCount(0), 0);
    }
    // The call completing frame 5 has 11 rows: frame 0 is judged.
    ex.processBlock(stream.data() + 2048 + 512 * 4, 512, out);
    // Ten of the 11 rows stay: frame 1, judged next, needs the five rows before it and the four
    // already after it.
    EXPECT_EQ(ex.historyRowCount(), 10);
    EXPECT_EQ(ex.carriedPeakRowCount(0), 1);
    EXPECT_EQ(ex.carriedPeakRowCount(1), 1);
    // A call that completes no frame leaves everything as it was.
    ex.processBlock(stream.data(), 0, out);
    EXPECT_EQ(ex.historyRowCount(), 10);
    EXPECT_EQ(ex.carriedPeakRowCount(0), 1);
    EXPECT_TRUE(out.empty());
}

TEST(LandmarkExtractor, SilenceAdvancesFramesWithoutFingerprints) {
    const std::vector<int16_t> silence(2048 + 512 * 99, 0);
    LandmarkExtractor ex;
    std::vector<Fingerprint> out;
    ex.processBlock(silence.data(), static_cast<int64_t>(silence.size()), out);
    EXPECT_TRUE(out.empty());
    // 100 frames: 95 judged, 71 of them paired as anchors, 24 carried.
    EXPECT_EQ(ex.carriedPeakRowCount(0), 24);
    EXPECT_EQ(ex.channelFrameBase(0), 71u);
    EXPECT_EQ(ex.channelFrameBase(1), 71u);
}

TEST(LandmarkExtractor, FirstFingerprintsNeedThirtyFrames) {
    const std::vector<int16_t> stream = testing::musicLikeStream(40000, 9);
    LandmarkExtractor ex;
    std::vector<Fingerprint> out;
    // 16895 samples complete frames 0..28 only.
    ex.processBlock(stream.data(), 16895, out);
    EXPECT_TRUE(out.empty());
    // Sample 16896 = 2048 + 29 * 512 completes frame 29: 35 rows with the zero ones, 25 judged, 25
    // - 24 = 1 anchor row.
    ex.processBlock(stream.data() + 16895, 1, out);
    ASSERT_FALSE(out.empty());
    for (const Fingerprint& f : out) EXPECT_EQ(f.frame, 0);
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    EXPECT_EQ(std::adjacent_find(out.begin(), out.end()), out.end());
}

TEST(LandmarkExtractor, ResetBehavesLikeANewExtractor) {
    const std::vector<int16_t> a = testing::musicLikeStream(30000, 1);
    const std::vector<int16_t> b = testing::lcgStream(30000);
    LandmarkExtractor reused;
    std::vector<Fingerprint> ignored, afterReset, fresh;
    // 21 frames leave 12345 - 21 * 512 = 1593 samples pending; if reset() kept them, every later
    // frame would be shifted.
    reused.processBlock(a.data(), 12345, ignored);
    reused.reset();
    reused.processBlock(b.data(), 30000, afterReset);
    LandmarkExtractor newExtractor;
    newExtractor.processBlock(b.data(), 30000, fresh);
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(afterReset, fresh);
}

}  // namespace
}  // namespace sonmark
