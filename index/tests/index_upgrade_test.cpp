/*
 * Builds a single-file index, notes its tracks, postings and query answers, upgrades it in place
 * and checks that the segment store at the same path gives them all back. The old store answers
 * first, since the upgrade moves its file aside and puts the new index under its path. Both stores
 * are queried with the same records and clips, so each expected value comes from the old index and
 * not from a constant.
 */
#include "index/index_upgrade.h"
#include "index/landmark_collector.h"
#include "index/matcher.h"
#include "index/segment_store.h"
#include "index/sqlite_store.h"
#include "store_test_support.h"
#include "synthetic_audio.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace sonmark::index {
namespace {

using testing::TempDir;
using testing::lookupAll;
using testing::metaFor;

constexpr int kRate = 8000;

// An index of the single-file layout, converted: the same tracks under the
// same ids (a removed one leaves its gap), the same records, and the same
// answers to queries; the old file is kept aside, and the old path is
// refused with the way forward until then.
TEST(IndexUpgrade, KeepsTracksIdsRecordsAndAnswers)
{
    TempDir dir;
    const std::string path = dir.file("refs.db");
    std::vector<std::vector<Landmark>> tracks;
    for (uint32_t seed = 1; seed <= 4; ++seed)
        tracks.push_back(collectLandmarks(testing::syntheticMusic(seed, 15, kRate)));
    std::vector<Landmark> all;
    for (const auto &t : tracks)
        all.insert(all.end(), t.begin(), t.end());
    // Five clips for four tracks: seed 5 is never indexed and seed 2 is removed below, so answers
    // for music the index lacks are compared too.
    std::vector<std::vector<Landmark>> clips;
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        const auto music = testing::syntheticMusic(seed, 15, kRate);
        // Counted in samples: 24000 to 88000 of the 120000 in 15 s.
        clips.push_back(collectLandmarks(std::span(music).subspan(3 * kRate, 8 * kRate)));
    }

    std::vector<TrackInfo> before;
    std::set<std::tuple<uint32_t, int64_t, uint32_t>> postings;
    std::vector<MatchResult> answers;
    {
        // This scope closes the old store before its file is converted.
        auto old = openSqliteStore(path, {.createAtRate = kRate});
        for (size_t i = 0; i < tracks.size(); ++i)
            old->addTrack(metaFor("t" + std::to_string(i), i + 1), tracks[i]);
        // Ids start at 1, so this drops tracks[1] and leaves 1, 3 and 4. The id 5 expected at the
        // end thus follows the highest old id: neither the gap at 2 nor the track count is used.
        ASSERT_TRUE(old->removeTrack(2));
        before = old->tracks();
        // The lookup still asks for the removed track's hashes, so postings of it that came back
        // in the upgrade would show as a difference.
        postings = lookupAll(*old, all);
        for (const auto &c : clips)
            answers.push_back(matchLandmarks(*old, c, {.top = 3}, kRate));
    }
    try {
        openSegmentStore(path, {});
        FAIL() << "an old index opened";
    } catch (const StoreError &e) {
        EXPECT_NE(std::string(e.what()).find("sonmark index upgrade --db " + path), std::string::npos) << e.what();
    }

    const UpgradeResult r = upgradeSingleFileIndex(path);
    EXPECT_EQ(r.tracks, 3);
    EXPECT_EQ(r.keptAs, path + ".single-file");
    EXPECT_TRUE(isSingleFileIndex(r.keptAs));

    auto store = openSegmentStore(path, {.requireRate = kRate});
    const auto after = store->tracks();
    // Stops the test on a mismatch, as the loop indexes both lists by the same i.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].id, before[i].id);
        EXPECT_EQ(after[i].meta.path, before[i].meta.path);
        EXPECT_EQ(after[i].meta.contentHash, before[i].meta.contentHash);
        EXPECT_EQ(after[i].recordCount, before[i].recordCount);
    }
    EXPECT_EQ(lookupAll(*store, all), postings);
    for (size_t i = 0; i < clips.size(); ++i) {
        const MatchResult now = matchLandmarks(*store, clips[i], {.top = 3}, kRate);
        EXPECT_EQ(now.bestScore, answers[i].bestScore);
        ASSERT_EQ(now.matches.size(), answers[i].matches.size());
        for (size_t k = 0; k < now.matches.size(); ++k) {
            EXPECT_EQ(now.matches[k].track, answers[i].matches[k].track);
            EXPECT_EQ(now.matches[k].offsetFrames, answers[i].matches[k].offsetFrames);
            EXPECT_EQ(now.matches[k].score, answers[i].matches[k].score);
        }
    }
    // New tracks go after the old ids; a second upgrade has nothing to do.
    EXPECT_EQ(store->addTrack(metaFor("new", 99), tracks[1]).id, 5);
    // The path now holds a segment index, so there is no single file left to convert.
    EXPECT_THROW(upgradeSingleFileIndex(path), StoreError);
}

} // namespace
} // namespace sonmark::index
