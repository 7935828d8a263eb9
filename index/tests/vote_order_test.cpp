#include "index/vote_buckets.h"
#include "index/vote_order.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

namespace sonmark::index {
namespace {

struct Vote {
    int64_t track;
    int64_t offset;
    uint32_t query;
};

// The radix paths (in one piece, or scattered first) and the fallback for
// spans too wide to pack give what a comparison sort gives (the same
// multiset, ordered by track then offset).
TEST(VoteOrder, GivesTheOrderOfAComparisonSort)
{
    const struct {
        int64_t tracks, firstTrack, offsetSpan, offsetLow;
        uint32_t queries;
        size_t count;
    } cases[] = {
        {20000, 1, 12000, -300, 1500, 200000},        // a 10 s clip against a large catalogue
        {3, 40, 5, 0, 1, 60000},                      // many equal keys
        {1, 7, 1, 0, 0, 50000},                       // one track, one offset, one record
        {1 << 30, 1, int64_t{1} << 40, -(int64_t{1} << 39), 1u << 20, 60000},  // too wide: fallback
        {100, 1, 1000, 0, 100, 1000},                 // small: sorted in one piece
        {5, 3, 40, -20, 9, 40},                       // tiny: in one piece too
        {20000, 1, 12000, -300, 1500, 65536},         // the most sorted in one piece
        {20000, 1, 12000, -300, 1500, 65537},         // the fewest scattered first
    };
    for (const auto &c : cases) {
        std::mt19937_64 rng(c.count);
        std::vector<Vote> votes;
        for (size_t i = 0; i < c.count; ++i)
            votes.push_back({c.firstTrack + static_cast<int64_t>(rng() % static_cast<uint64_t>(c.tracks)),
                             c.offsetLow + static_cast<int64_t>(rng() % static_cast<uint64_t>(c.offsetSpan)),
                             static_cast<uint32_t>(rng() % (uint64_t{c.queries} + 1))});
        std::vector<Vote> expected = votes;
        const auto full = [](const Vote &a, const Vote &b) {
            return std::tie(a.track, a.offset, a.query) < std::tie(b.track, b.offset, b.query);
        };
        std::sort(expected.begin(), expected.end(), full);
        orderVotes(votes);
        for (size_t i = 1; i < votes.size(); ++i)
            ASSERT_TRUE(std::tie(votes[i - 1].track, votes[i - 1].offset) <= std::tie(votes[i].track, votes[i].offset))
                << "case of " << c.count << " votes, at " << i;
        std::sort(votes.begin(), votes.end(), full);
        for (size_t i = 0; i < votes.size(); ++i)
            ASSERT_TRUE(!full(votes[i], expected[i]) && !full(expected[i], votes[i])) << i;
    }
}

} // namespace
} // namespace sonmark::index

namespace sonmark::index {
namespace {

// Votes placed in buckets of tracks come out as a comparison sort orders
// them: every bucket by track, then offset, the buckets in track order, each
// vote's fields read back as given, and every track's votes in the bucket
// that bucketOf names.
TEST(VoteBuckets, GiveTheOrderOfAComparisonSort)
{
    const struct {
        int64_t tracks, firstTrack, offsetSpan, offsetLow;
        uint32_t queries;
        size_t count;
    } cases[] = {
        {20000, 1, 12000, -300, 1500, 200000},          // a 10 s clip against a large catalogue
        {3, 40, 5, 0, 1, 60000},                        // few tracks: one bucket
        {5000, 9, 1 << 16, -(1 << 15), 65535, 100000},  // offset and record bits fill the key
        {1, 7, 1, 0, 0, 50000},                         // one track, one offset, one record
    };
    for (const auto &c : cases) {
        std::mt19937_64 rng(c.count + static_cast<size_t>(c.tracks));
        std::vector<Vote> votes;
        for (size_t i = 0; i < c.count; ++i)
            votes.push_back({c.firstTrack + static_cast<int64_t>(rng() % static_cast<uint64_t>(c.tracks)),
                             c.offsetLow + static_cast<int64_t>(rng() % static_cast<uint64_t>(c.offsetSpan)),
                             static_cast<uint32_t>(rng() % (uint64_t{c.queries} + 1))});
        VoteBucketLayout layout;
        ASSERT_TRUE(layout.fit(c.firstTrack, c.firstTrack + c.tracks - 1, c.offsetLow, c.offsetLow + c.offsetSpan - 1,
                               c.queries, c.count));
        VoteBuckets set;
        set.build(layout, votes.size(), [&](auto &&push) {
            for (const Vote &v : votes)
                push(v.track, v.offset, v.query);
        });
        std::vector<Vote> got;
        for (size_t b = 0; b < set.buckets(); ++b) {
            const BucketVotes f = set.form(b);
            for (const uint32_t k : set.votesOf(b)) {
                got.push_back({f.track(k), f.offset(k), f.query(k)});
                ASSERT_EQ(set.bucketOf(got.back().track), b);
            }
        }
        ASSERT_EQ(got.size(), votes.size());
        for (size_t i = 1; i < got.size(); ++i)
            ASSERT_TRUE(std::tie(got[i - 1].track, got[i - 1].offset) <= std::tie(got[i].track, got[i].offset))
                << "case of " << c.count << " votes, at " << i;
        const auto full = [](const Vote &a, const Vote &b) {
            return std::tie(a.track, a.offset, a.query) < std::tie(b.track, b.offset, b.query);
        };
        std::sort(votes.begin(), votes.end(), full);
        std::sort(got.begin(), got.end(), full);
        for (size_t i = 0; i < votes.size(); ++i)
            ASSERT_TRUE(!full(votes[i], got[i]) && !full(got[i], votes[i])) << i;
    }
}

} // namespace
} // namespace sonmark::index
