#include "index/landmark_collector.h"
#include "index/matcher.h"
#include "index/segment_store.h"
#include "index/sqlite_store.h"
#include "synthetic_audio.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <tuple>

namespace sonmark::index {
namespace {

constexpr int kRate = 8000;

// The same answers: tracks, offsets and scores exactly, confidences within
// `tolerance` (0: exactly).
void expectSameMatches(const MatchResult &got, const MatchResult &want, double tolerance)
{
    ASSERT_EQ(got.matches.size(), want.matches.size());
    for (size_t k = 0; k < want.matches.size(); ++k) {
        SCOPED_TRACE("match " + std::to_string(k));
        EXPECT_EQ(got.matches[k].track, want.matches[k].track);
        EXPECT_EQ(got.matches[k].offsetFrames, want.matches[k].offsetFrames);
        EXPECT_EQ(got.matches[k].score, want.matches[k].score);
        if (tolerance == 0) {
            EXPECT_EQ(got.matches[k].confidence, want.matches[k].confidence);
        } else {
            EXPECT_NEAR(got.matches[k].confidence, want.matches[k].confidence, tolerance);
        }
    }
}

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

    // Filler tracks full of a few of track 1's hashes, which makes those far
    // more common than the rest, in the fixture's store and in a segment
    // store of the same tracks, which it returns.
    std::unique_ptr<FingerprintStore> addCommonHashFillers()
    {
        std::vector<Landmark> own = collectLandmarks(tracks_[1]);
        std::vector<uint32_t> hashes;
        for (const Landmark &l : own)
            hashes.push_back(l.hash);
        std::sort(hashes.begin(), hashes.end());
        hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
        auto segments = openSegmentStore(dir_.file("segments"), {.createAtRate = kRate});
        for (size_t t = 0; t < tracks_.size(); ++t)
            segments->addTrack({"t" + std::to_string(t + 1), "", "", 40, t + 1}, collectLandmarks(tracks_[t]));
        for (uint32_t filler = 0; filler < 40; ++filler) {
            std::vector<Landmark> records;
            for (uint32_t frame = 0; frame < 1200; ++frame)
                records.push_back({frame, hashes[(frame * 7 + filler) % (hashes.size() / 10)]});
            store_->addTrack({"filler" + std::to_string(filler), "", "", 40, 1000 + filler}, records);
            segments->addTrack({"filler" + std::to_string(filler), "", "", 40, 1000 + filler}, records);
        }
        return segments;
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

TEST_F(MatcherTest, TopCandidatesNameEachTrackOfAClipBestFirst)
{
    // A clip made of two tracks' halves names both.
    auto clip = excerpt(0, 10, 5);
    const auto second = excerpt(2, 20, 5);
    clip.insert(clip.end(), second.begin(), second.end());
    const MatchResult r = identify(clip, 3);
    ASSERT_EQ(r.matches.size(), 2u);
    EXPECT_NE(r.matches[0].track, r.matches[1].track);
    EXPECT_GE(r.matches[0].score, r.matches[1].score);
    EXPECT_EQ(r.runnerUpScore, r.matches[1].score);
    for (const auto &m : r.matches) {
        if (m.track == ids_[0])
            EXPECT_NEAR(m.offsetSeconds, 10, 0.07);
        else
            EXPECT_NEAR(m.offsetSeconds, 15, 0.07);  // the clip starts 5 s before the second half
    }
}

TEST_F(MatcherTest, ARepeatedPassageGivesBothOffsetsAndLowersTheConfidence)
{
    // A track whose 8 s at 5 s come back at 30 s.
    std::vector<int16_t> track = testing::syntheticMusic(50, 30, kRate);
    const std::vector<int16_t> passage(track.begin() + 5 * kRate, track.begin() + 13 * kRate);
    track.insert(track.end(), passage.begin(), passage.end());
    const std::vector<int16_t> coda = testing::syntheticMusic(51, 10, kRate);
    track.insert(track.end(), coda.begin(), coda.end());
    const int64_t id = store_->addTrack({"repeats", "", "", 48, 50}, collectLandmarks(track)).id;

    const std::vector<int16_t> clip(track.begin() + static_cast<long>(6.3 * kRate),
                                    track.begin() + static_cast<long>(11.3 * kRate));
    const MatchResult r = identify(clip, 3);
    ASSERT_GE(r.matches.size(), 2u);
    std::vector<double> offsets;
    for (const MatchCandidate &m : r.matches) {
        if (m.track == id)
            offsets.push_back(m.offsetSeconds);
    }
    ASSERT_EQ(offsets.size(), 2u) << "both places of the passage";
    std::sort(offsets.begin(), offsets.end());
    EXPECT_NEAR(offsets[0], 6.3, 0.07);
    EXPECT_NEAR(offsets[1], 31.3, 0.07);
    ASSERT_FALSE(r.alternatives.empty());
    EXPECT_EQ(r.alternatives[0].track, id);
    EXPECT_LT(r.matches[0].confidence, 0.9) << "two equal answers: neither is certain";
    EXPECT_GT(r.matches[0].confidence + r.alternatives[0].confidence, 0.6);

    // A clip outside the passage has one answer, and is sure of it.
    const std::vector<int16_t> plain(track.begin() + 16 * kRate, track.begin() + 26 * kRate);
    const MatchResult p = identify(plain, 3);
    ASSERT_FALSE(p.matches.empty());
    EXPECT_EQ(p.matches[0].track, id);
    EXPECT_TRUE(p.alternatives.empty());
    EXPECT_GT(p.matches[0].confidence, 0.99);
}

TEST_F(MatcherTest, AClipWithTooFewRecordsSaysSo)
{
    const struct {
        double seconds;
        bool tooFew;
    } cases[] = {{0.2, true}, {1.0, true}, {10.0, false}};
    for (const auto &c : cases) {
        const MatchResult r = identify(excerpt(1, 3.1, c.seconds));
        EXPECT_EQ(r.tooFewRecords, c.tooFew) << c.seconds << " s: " << r.queryRecords << " records";
        EXPECT_EQ(r.matches.empty(), c.tooFew) << c.seconds << " s";
        EXPECT_GT(r.threshold, 0);
    }
}

TEST_F(MatcherTest, CommonHashesCountForTheLeadingTracksOnly)
{
    // Filler tracks full of a few of track 1's hashes make those hashes far
    // more common than the rest: voting rare hashes first must give the
    // answers of voting every hash, for clips of the track and for others,
    // and the segment store (which reads the common hashes' postings of the
    // leading tracks only) those of the single-file store.
    auto segments = addCommonHashFillers();
    const std::vector<std::vector<int16_t>> clips = {
        excerpt(1, 12.3, 10), testing::withNoise(excerpt(1, 4.7, 5), 0, 3), excerpt(0, 20.1, 10),
        testing::syntheticMusic(99, 10, kRate)};
    for (size_t i = 0; i < clips.size(); ++i) {
        SCOPED_TRACE("clip " + std::to_string(i));
        const auto records = collectLandmarks(clips[i]);
        const MatchResult all = matchLandmarks(*store_, records, {.top = 3, .commonHashFactor = 0}, kRate);
        const MatchResult rareFirst = matchLandmarks(*store_, records, {.top = 3}, kRate);
        EXPECT_EQ(all.countedVotes, all.votes);
        if (i < 2) {
            EXPECT_LT(rareFirst.countedVotes, rareFirst.votes / 2) << "clip " << i << ": the rule did not engage";
        }
        EXPECT_EQ(rareFirst.bestScore, all.bestScore) << "clip " << i;
        const MatchResult fromSegments = matchLandmarks(*segments, records, {.top = 3}, kRate);
        EXPECT_EQ(fromSegments.votes, rareFirst.votes) << "clip " << i;
        EXPECT_EQ(fromSegments.countedVotes, rareFirst.countedVotes) << "clip " << i;
        EXPECT_EQ(fromSegments.threshold, rareFirst.threshold) << "clip " << i;
        expectSameMatches(fromSegments, rareFirst, 0);
        // Rivals beyond the leading tracks are scored on rare votes only;
        // they are far below the answer, so they barely move its share.
        expectSameMatches(rareFirst, all, 1e-6);
    }
}

TEST_F(MatcherTest, ALongQueryVotesWindowByWindowWithTheAnswersOfOneVote)
{
    // Queries whose first stage runs in windows (index/vote_windows.h):
    // a whole track, a track that begins late in the query, a whole track in
    // noise and other music. The windows' leading tracks, scored on every
    // vote, must give the answers of every hash voting for every track, in
    // both stores.
    auto segments = addCommonHashFillers();
    auto lateStart = testing::syntheticMusic(77, 22, kRate);
    const auto late = excerpt(2, 6, 20);
    lateStart.insert(lateStart.end(), late.begin(), late.end());
    const std::vector<std::vector<int16_t>> clips = {tracks_[1], lateStart, testing::withNoise(tracks_[3], 0, 5),
                                                     testing::syntheticMusic(98, 45, kRate)};
    for (size_t i = 0; i < clips.size(); ++i) {
        SCOPED_TRACE("clip " + std::to_string(i));
        const auto records = collectLandmarks(clips[i]);
        const MatchResult all = matchLandmarks(*store_, records, {.top = 3, .commonHashFactor = 0}, kRate);
        for (FingerprintStore *store : {store_.get(), segments.get()}) {
            // A budget of one vote: windows of the least length.
            const MatchResult windowed = matchLandmarks(*store, records, {.top = 3, .windowVotes = 1}, kRate);
            EXPECT_GE(windowed.voteWindows, 2u) << "clip " << i;
            EXPECT_EQ(windowed.votes, all.votes) << "clip " << i;
            EXPECT_EQ(windowed.threshold, all.threshold) << "clip " << i;
            EXPECT_EQ(windowed.bestScore, all.bestScore) << "clip " << i;
            expectSameMatches(windowed, all, 1e-6);
        }
        if (i < 3) {
            ASSERT_FALSE(all.matches.empty()) << "clip " << i;
            EXPECT_EQ(all.matches[0].track, ids_[i + 1]) << "clip " << i;
        } else {
            EXPECT_TRUE(all.matches.empty());
        }
    }
}

TEST(MatchThreshold, FollowsTheChanceVotesAndTheIndexSize)
{
    // lambda = 3 votes / index frames; the reference: lambda 0.16 on 1.62 h.
    const double refSeconds = kReferenceIndexHours * 3600;
    const double refFrames = refSeconds * 8000 / kHopSamples;
    const auto votesFor = [&](double lambda, double frames) { return static_cast<uint64_t>(lambda * frames / 3); };
    const struct {
        double lambda, sizeFactor;
        int expected;
    } cases[] = {
        {0.16, 1, 36},     // the reference
        {0.01, 1, 36},     // fewer chance votes: never below the reference
        {0.16, 0.1, 36},   // a smaller index: the same
        {1.6, 1, 64},      // ten times the chance votes (a 60 s clip): 36 * 10^0.25
        {0.16, 100, 49},   // a hundred times the index: 36 + ln 100 * 36 / 13
        {1.6, 100, 77},
    };
    for (const auto &c : cases)
        EXPECT_EQ(scoreThreshold(8000, votesFor(c.lambda, refFrames * c.sizeFactor), refSeconds * c.sizeFactor),
                  c.expected)
            << "lambda " << c.lambda << ", index x" << c.sizeFactor;
    EXPECT_EQ(scoreThreshold(8000, 1000, 0), 36) << "an empty index";
}

TEST(MatchConfidence, IsSharedWithRivalsByTheirGap)
{
    EXPECT_DOUBLE_EQ(ambiguityShare(100, std::vector<int>{}), 1.0);
    EXPECT_DOUBLE_EQ(ambiguityShare(100, std::vector<int>{100}), 0.5);
    EXPECT_NEAR(ambiguityShare(100, std::vector<int>{100, 100}), 1.0 / 3, 1e-12);
    EXPECT_GT(ambiguityShare(400, std::vector<int>{100}), 0.999999);   // 300 points, 13 spreads
    EXPECT_LT(ambiguityShare(110, std::vector<int>{100}), 0.8);        // 10 points, under one spread
    EXPECT_LT(ambiguityShare(100, std::vector<int>{110}), 0.5);
}

TEST(MatchThreshold, ScalesWithTheRate)
{
    EXPECT_EQ(defaultScoreThreshold(8000), kThresholdAt8000);
    EXPECT_EQ(defaultScoreThreshold(16000), 2 * kThresholdAt8000);
    EXPECT_EQ(defaultScoreThreshold(11025), 50);
    EXPECT_EQ(defaultScoreThreshold(100), 1);
}

TEST(MatchConfidence, RisesWithTheScoreAndIsOneHalfAtTheThreshold)
{
    EXPECT_DOUBLE_EQ(confidenceForScore(36, 36), 0.5);
    EXPECT_LT(confidenceForScore(25, 36), 0.02);  // the highest impostor measured at 8000 Hz
    EXPECT_NEAR(confidenceForScore(43, 36), 0.93, 0.01);
    EXPECT_GT(confidenceForScore(54, 36), 0.998);
    EXPECT_LT(confidenceForScore(37, 36), confidenceForScore(38, 36));
    EXPECT_LT(confidenceForScore(2, 12), 0.01);
}

} // namespace
} // namespace sonmark::index

namespace sonmark::index {
namespace {

// The best `top` candidates by brute force: every window of every track
// counted, each track's busiest window (the first of equals) scored by its
// distinct records, the best `top` tracks (at least 4) searched for up to
// `top` (at least 3) windows 8 or more frames apart; best score, then lowest
// track, then lowest offset.
std::vector<MatchCandidate> bruteForceBest(FingerprintStore &store, std::span<const Landmark> query, int64_t tracks,
                                           size_t top)
{
    struct Window {
        int64_t track, centre;
        int votes, score;
    };
    std::vector<std::vector<Window>> windows;  // per track, by centre
    std::vector<Window> best;
    for (int64_t track = 1; track <= tracks; ++track) {
        std::vector<std::pair<int64_t, std::pair<uint32_t, uint32_t>>> votes;  // offset, record
        for (const TrackVote &v : trackVotes(store, query, track))
            votes.push_back({int64_t{v.trackFrame} - v.queryFrame, {v.queryFrame, v.hash}});
        std::sort(votes.begin(), votes.end());
        windows.emplace_back();
        for (size_t i = 0; i < votes.size(); ++i) {
            if (i > 0 && votes[i].first == votes[i - 1].first)
                continue;
            std::set<std::pair<uint32_t, uint32_t>> records;
            int n = 0;
            for (const auto &[offset, record] : votes)
                if (std::abs(offset - votes[i].first) <= kOffsetTolerance) {
                    ++n;
                    records.insert(record);
                }
            windows.back().push_back({track, votes[i].first, n, static_cast<int>(records.size())});
        }
        if (!windows.back().empty())
            best.push_back(*std::max_element(windows.back().begin(), windows.back().end(),
                                             [](const Window &a, const Window &b) { return a.votes < b.votes; }));
    }
    const auto byScore = [](const Window &a, const Window &b) {
        return std::tie(b.score, a.track, a.centre) < std::tie(a.score, b.track, b.centre);
    };
    std::sort(best.begin(), best.end(), byScore);
    std::vector<Window> peaks(best.begin(), best.end());
    for (size_t k = 0; k < std::min(std::max<size_t>(4, top), best.size()); ++k) {
        std::vector<Window> w = windows[static_cast<size_t>(best[k].track - 1)];
        std::stable_sort(w.begin(), w.end(), [](const Window &a, const Window &b) { return a.votes > b.votes; });
        std::vector<Window> picked;
        for (const Window &c : w)
            if (picked.size() < std::max<size_t>(3, top) && std::all_of(picked.begin(), picked.end(), [&](const Window &p) {
                    return std::abs(p.centre - c.centre) >= kDistinctOffsetFrames;
                }))
                picked.push_back(c);
        peaks.insert(peaks.end(), picked.begin() + 1, picked.end());
    }
    std::sort(peaks.begin(), peaks.end(), byScore);
    std::vector<MatchCandidate> out;
    for (size_t k = 0; k < std::min(top, peaks.size()); ++k)
        out.push_back({peaks[k].track, peaks[k].centre, 0, peaks[k].score, 0});
    return out;
}

// Hundreds of tracks that share a small set of hashes: a clip draws tens
// of thousands of chance votes, so the votes are ordered in buckets and
// most tracks are ruled out before their windows are counted. Every track
// also holds a passage of the first clip, aligned at one offset by 5 to 16
// of its records (many tracks alike, so ties are broken by track id; one
// late track by 17, spread over the three offsets of a window). The leading
// candidates must be the ones brute force finds, for that clip, for a clip
// of nothing indexed, and for one of track 123.
TEST(MatcherAtScale, LeadingCandidatesAreTheBruteForceBest)
{
    testing::TempDir dir;
    auto store = openSegmentStore(dir.file("many"), {.createAtRate = kRate});
    constexpr int64_t kTracks = 300;
    constexpr uint32_t kHashes = 4000;
    const auto randomRecords = [](uint32_t seed, size_t count, uint32_t frames) {
        std::mt19937 rng(seed);
        std::set<std::pair<uint32_t, uint32_t>> pairs;
        while (pairs.size() < count)
            pairs.insert({static_cast<uint32_t>(rng() % frames), static_cast<uint32_t>(rng() % kHashes) * 977});
        return pairs;
    };
    const auto asRecords = [](const std::set<std::pair<uint32_t, uint32_t>> &pairs) {
        std::vector<Landmark> out;
        for (const auto &[frame, hash] : pairs)
            out.push_back({frame, hash});
        return out;
    };
    std::vector<std::vector<Landmark>> clips = {asRecords(randomRecords(7, 600, 160)),
                                                asRecords(randomRecords(8, 600, 160))};
    std::vector<std::vector<Landmark>> records(kTracks);
    std::vector<TrackToAdd> batch;
    for (int64_t t = 0; t < kTracks; ++t) {
        auto pairs = randomRecords(static_cast<uint32_t>(t) + 1, 2000, 3000);
        // One late track a record above the rest: it must displace an earlier one.
        const auto shared = static_cast<size_t>(t == 290 ? 17 : 5 + t * 7 % 12);
        const auto at = static_cast<uint32_t>(200 + t * 37 % 2500);
        for (size_t k = 0; k < shared; ++k) {
            // The late track's spread over the three offsets of one window.
            const uint32_t spread = t == 290 ? static_cast<uint32_t>(k % 3) : 1;
            pairs.insert({clips[0][k * 31].frame + at + spread - 1, clips[0][k * 31].hash});
        }
        records[static_cast<size_t>(t)] = asRecords(pairs);
        batch.push_back({{"t" + std::to_string(t), "", "", 190, static_cast<uint64_t>(t) + 1}, records[static_cast<size_t>(t)]});
    }
    store->addTracks(batch);
    {  // of track 123 from frame 1000 on, among the second clip's records
        std::set<std::pair<uint32_t, uint32_t>> pairs;
        for (const Landmark &l : clips[1])
            pairs.insert({l.frame, l.hash});
        for (const Landmark &l : records[122])
            if (l.frame >= 1000 && l.frame < 1160)
                pairs.insert({l.frame - 1000, l.hash});
        clips.push_back(asRecords(pairs));
    }
    for (size_t i = 0; i < clips.size(); ++i) {
        constexpr int kTop = 8;
        const MatchResult r = matchLandmarks(*store, clips[i], {.top = kTop, .threshold = 1, .commonHashFactor = 0}, kRate);
        ASSERT_GT(r.votes, 50000u) << "clip " << i;
        const std::vector<MatchCandidate> expected = bruteForceBest(*store, clips[i], kTracks, kTop);
        ASSERT_EQ(r.matches.size(), expected.size()) << "clip " << i;
        for (size_t k = 0; k < expected.size(); ++k) {
            EXPECT_EQ(r.matches[k].track, expected[k].track) << "clip " << i << ", candidate " << k;
            EXPECT_EQ(r.matches[k].offsetFrames, expected[k].offsetFrames) << "clip " << i << ", candidate " << k;
            EXPECT_EQ(r.matches[k].score, expected[k].score) << "clip " << i << ", candidate " << k;
        }
    }
    EXPECT_EQ(matchLandmarks(*store, clips[2], {}, kRate).matches.at(0).track, 123);
    // The staged vote: the rarest hashes pick the leading tracks, which are
    // then scored on every hash, as when every hash votes for every track.
    const MatchResult all = matchLandmarks(*store, clips[2], {.top = 3, .commonHashFactor = 0}, kRate);
    const MatchResult staged = matchLandmarks(*store, clips[2], {.top = 3}, kRate);
    EXPECT_LT(staged.countedVotes, staged.votes / 2) << "the first stage took every hash";
    ASSERT_EQ(staged.matches.size(), all.matches.size());
    for (size_t k = 0; k < all.matches.size(); ++k) {
        EXPECT_EQ(staged.matches[k].track, all.matches[k].track) << k;
        EXPECT_EQ(staged.matches[k].offsetFrames, all.matches[k].offsetFrames) << k;
        EXPECT_EQ(staged.matches[k].score, all.matches[k].score) << k;
    }
}

} // namespace
} // namespace sonmark::index
