#include "index/vote_order.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

namespace sonmark::index {
namespace {

struct Vote {
    int64_t track;
    int64_t offset;
    uint32_t query;
};

// The radix path and the fallback for spans too wide to pack give what a
// comparison sort gives (the same multiset, ordered by track then offset).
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
        {100, 1, 1000, 0, 100, 1000},                 // small: comparison sort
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
