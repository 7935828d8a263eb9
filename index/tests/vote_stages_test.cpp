#include "index/vote_stages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sonmark::index {
namespace {

// The rank-th best chance window against the Poisson tail worked out by
// hand, over 3 million frames (a million windows of 3 frames): 3 votes make
// lambda 3e-6 a window, about 3 windows with a vote and 4.5e-6 with two; a
// million votes make lambda 1, and 594, 83 and 10.2 windows with at least
// 6, 7 and 8.
TEST(ChanceScore, IsWhereTheExpectedWindowsAtThatScoreFallToTheRank)
{
    const struct {
        double votes, rank;
        int score;
    } cases[] = {
        {3, 10, 1}, {3, 1, 2}, {1e6, 600, 6}, {1e6, 100, 7}, {1e6, 32, 8}, {1e6, 11, 8}, {1e6, 10, 9}, {0, 1, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(chanceScoreOfRank(c.votes, 3e6, c.rank), c.score) << c.votes << " votes, rank " << c.rank;
    // Tails far below the smallest double still order the scores.
    EXPECT_GT(chanceScoreOfRank(1, 3e12, 1e-300), 20);
}

// 1 000 hashes of a clip, one record each, the i-th with 10 * (i + 1)
// postings, over an index of 50 million frames.
struct Clip {
    std::vector<uint64_t> postings, records;
    Clip()
    {
        for (uint64_t i = 0; i < 1000; ++i) {
            postings.push_back(10 * (i + 1));
            records.push_back(1);
        }
    }
    VoteStageInput input(int threshold, uint64_t commonLimit = 0) const
    {
        return {.postings = postings, .records = records, .commonLimit = commonLimit, .threshold = threshold,
                .indexFrames = 5e7, .leadingTracks = 32};
    }
};

TEST(VoteStages, TakeTheRarestHashesAMatchAtTheThresholdNeeds)
{
    const Clip clip;
    // A match at 50 of 1 000 records expects 0.05 of each hash's records;
    // 3 spreads above the chance score of the 32nd window need about 12
    // of them, so some 250 of the rarest hashes.
    const VoteStages stages(clip.input(50));
    EXPECT_GT(stages.taken(), 150u);
    EXPECT_LT(stages.taken(), 400u);
    for (size_t k = 0; k < stages.rarest().size(); ++k)
        EXPECT_EQ(stages.rarest()[k], k);  // rarest first
    // A lower threshold is a weaker match: it needs more of them.
    EXPECT_GT(VoteStages(clip.input(25)).taken(), stages.taken());
    // One that cannot stand out takes every hash within the common limit.
    EXPECT_EQ(VoteStages(clip.input(2)).taken(), 1000u);
    EXPECT_EQ(VoteStages(clip.input(2, 305)).taken(), 30u);
    EXPECT_EQ(VoteStages(clip.input(2, 305)).eligible(), 30u);
}

TEST(VoteStages, WidenToTwiceTheRecordsAndJudgeTheLeader)
{
    const Clip clip;
    VoteStages stages(clip.input(50));
    const size_t first = stages.taken();
    // The leader must score as a match at the threshold would on these
    // hashes: 0.05 per record taken.
    EXPECT_FALSE(stages.leaderIsClear(static_cast<int>(std::floor(0.05 * static_cast<double>(first))) - 1));
    EXPECT_TRUE(stages.leaderIsClear(static_cast<int>(0.05 * static_cast<double>(first)) + 5));
    ASSERT_TRUE(stages.widen());
    EXPECT_EQ(stages.taken(), 2 * first);
    while (stages.widen()) {
    }
    EXPECT_EQ(stages.taken(), 1000u);
}

} // namespace
} // namespace sonmark::index
