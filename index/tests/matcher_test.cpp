#include "index/landmark_collector.h"
#include "index/matcher.h"
#include "index/sqlite_store.h"
#include "synthetic_audio.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sonmark::index {
namespace {

constexpr int kRate = 8000;

class MatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store_ = openSqliteStore(dir_.file("i.db"), {.createAtRate = kRate});
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            tracks_.push_back(testing::syntheticMusic(seed, 40, kRate));
            ids_.push_back(store_->addTrack({"t" + std::to_string(seed), "", "", 40, seed},
                                            collectLandmarks(tracks_.back()))
                               .id);
        }
    }

    std::vector<int16_t> excerpt(size_t track, double start, double seconds) const
    {
        const auto &t = tracks_[track];
        const auto a = static_cast<size_t>(start * kRate);
        const auto n = static_cast<size_t>(seconds * kRate);
        return {t.begin() + static_cast<long>(a), t.begin() + static_cast<long>(a + n)};
    }

    MatchResult identify(const std::vector<int16_t> &clip, int top = 1)
    {
        return matchLandmarks(*store_, collectLandmarks(clip), {.top = top}, kRate);
    }

    testing::TempDir dir_;
    std::unique_ptr<FingerprintStore> store_;
    std::vector<std::vector<int16_t>> tracks_;
    std::vector<int64_t> ids_;
};

TEST_F(MatcherTest, FindsTrackAndOffsetOfExcerpts)
{
    // Starts that are not multiples of the hop, clean and noisy.
    const struct {
        size_t track;
        double start, seconds, snrDb;
    } cases[] = {
        {0, 3.217, 5, 99}, {1, 17.871, 10, 99}, {2, 0.0, 5, 99}, {3, 29.4031, 10, 99},
        {1, 8.1234, 10, 0}, {2, 21.05, 5, 5},
    };
    for (const auto &c : cases) {
        auto clip = excerpt(c.track, c.start, c.seconds);
        if (c.snrDb < 99)
            clip = testing::withNoise(clip, c.snrDb, 77);
        const MatchResult r = identify(clip);
        ASSERT_EQ(r.matches.size(), 1u) << "track " << c.track << " at " << c.start << " s, best score " << r.bestScore;
        EXPECT_EQ(r.matches[0].track, ids_[c.track]);
        EXPECT_NEAR(r.matches[0].offsetSeconds, c.start, 0.07) << "track " << c.track;
        EXPECT_GT(r.matches[0].confidence, 0.5);
    }
}

TEST_F(MatcherTest, AudioThatIsNotIndexedDoesNotMatch)
{
    const std::vector<std::vector<int16_t>> strangers = {
        testing::syntheticMusic(99, 10, kRate),
        testing::syntheticMusic(100, 5, kRate),
        testing::withNoise(std::vector<int16_t>(80000, 0), 0, 5),  // white noise
        std::vector<int16_t>(80000, 0),                               // silence
    };
    for (size_t i = 0; i < strangers.size(); ++i) {
        const MatchResult r = identify(strangers[i]);
        EXPECT_TRUE(r.matches.empty()) << "stranger " << i << " matched with score " << r.bestScore;
        EXPECT_LT(r.bestScore, defaultScoreThreshold(kRate));
    }
}

TEST_F(MatcherTest, TopCandidatesAreOnePerTrackBestFirst)
{
    // A clip made of two tracks' halves names both.
    auto clip = excerpt(0, 10, 5);
    const auto second = excerpt(2, 20, 5);
    clip.insert(clip.end(), second.begin(), second.end());
    const MatchResult r = identify(clip, 3);
    ASSERT_EQ(r.matches.size(), 2u);
    EXPECT_NE(r.matches[0].track, r.matches[1].track);
    EXPECT_GE(r.matches[0].score, r.matches[1].score);
    for (const auto &m : r.matches) {
        if (m.track == ids_[0])
            EXPECT_NEAR(m.offsetSeconds, 10, 0.07);
        else
            EXPECT_NEAR(m.offsetSeconds, 15, 0.07);  // the clip starts 5 s before the second half
    }
}

TEST(MatchThreshold, ScalesWithTheRate)
{
    EXPECT_EQ(defaultScoreThreshold(8000), kThresholdAt8000);
    EXPECT_EQ(defaultScoreThreshold(16000), 2 * kThresholdAt8000);
    EXPECT_EQ(defaultScoreThreshold(11025), 41);
    EXPECT_EQ(defaultScoreThreshold(100), 1);
}

TEST(MatchConfidence, RisesWithTheScoreAndIsOneHalfAtTheThreshold)
{
    EXPECT_DOUBLE_EQ(confidenceForScore(30, 30), 0.5);
    EXPECT_NEAR(confidenceForScore(25, 30), 0.21, 0.01);
    EXPECT_GT(confidenceForScore(60, 30), 0.999);
    EXPECT_LT(confidenceForScore(31, 30), confidenceForScore(32, 30));
    EXPECT_LT(confidenceForScore(2, 12), 0.01);
}

} // namespace
} // namespace sonmark::index
