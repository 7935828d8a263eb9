// trackVotes lists the votes the matcher counts for one track: they pair
// records of the clip and the track with equal hashes, and at the winning
// offset they give the matcher's score.
#include "index/landmark_collector.h"
#include "index/matcher.h"
#include "index/sqlite_store.h"
#include "synthetic_audio.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace sonmark::index {
namespace {

constexpr int kRate = 8000;

TEST(TrackVotes, AreTheVotesTheMatcherCountsForOneTrack)
{
    testing::TempDir dir;
    auto store = openSqliteStore(dir.file("i.db"), {.createAtRate = kRate});
    std::vector<std::vector<Landmark>> tracks;
    std::vector<int64_t> ids;
    for (uint32_t seed = 1; seed <= 2; ++seed) {
        const auto samples = testing::syntheticMusic(seed, 20, kRate);
        tracks.push_back(collectLandmarks(samples));
        ids.push_back(store->addTrack({"t" + std::to_string(seed), "", "", 20, seed}, tracks.back()).id);
    }
    const auto music = testing::syntheticMusic(2, 20, kRate);
    const std::vector<int16_t> clip(music.begin() + 5 * kRate + 123, music.begin() + 11 * kRate);
    const std::vector<Landmark> query = collectLandmarks(clip);
    const MatchResult result = matchLandmarks(*store, query, {}, kRate);
    ASSERT_EQ(result.matches.size(), 1u);
    ASSERT_EQ(result.matches[0].track, ids[1]);

    const std::vector<TrackVote> votes = trackVotes(*store, query, ids[1]);
    const std::set<std::pair<uint32_t, uint32_t>> clipRecords = [&] {
        std::set<std::pair<uint32_t, uint32_t>> s;
        for (const Landmark &l : query)
            s.insert({l.frame, l.hash});
        return s;
    }();
    std::set<std::pair<uint32_t, uint32_t>> trackRecords;
    for (const Landmark &l : tracks[1])
        trackRecords.insert({l.frame, l.hash});
    std::set<std::pair<uint32_t, uint32_t>> aligned;  // distinct clip records at the winning offset
    for (const TrackVote &v : votes) {
        EXPECT_TRUE(clipRecords.count({v.queryFrame, v.hash}));
        EXPECT_TRUE(trackRecords.count({v.trackFrame, v.hash}));
        const int64_t offset = int64_t{v.trackFrame} - int64_t{v.queryFrame};
        if (std::llabs(offset - result.matches[0].offsetFrames) <= kOffsetTolerance)
            aligned.insert({v.queryFrame, v.hash});
    }
    EXPECT_EQ(static_cast<int>(aligned.size()), result.matches[0].score);

    // Another track's votes are its own; a track the index lacks has none.
    for (const TrackVote &v : trackVotes(*store, query, ids[0])) {
        const Landmark stored{v.trackFrame, v.hash};
        EXPECT_NE(std::find(tracks[0].begin(), tracks[0].end(), stored), tracks[0].end());
    }
    EXPECT_TRUE(trackVotes(*store, query, ids[1] + 100).empty());
}

} // namespace
} // namespace sonmark::index
