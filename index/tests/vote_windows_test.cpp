#include "index/vote_windows.h"

#include <gtest/gtest.h>

namespace sonmark::index {
namespace {

TEST(QueryWindows, HoldTheVotesBudgetInAsFewWindowsAsFit)
{
    // 10 s at 8000 samples per second are 156 frames (hop 512). Records as
    // (frame, votes), in any order.
    const struct {
        std::vector<FrameVotes> records;
        uint64_t mostVotes;
        std::vector<QueryWindow> expected;
    } cases[] = {
        {{{7, 5}}, 1, {{7, 8}}},                                      // one frame: one window whatever the votes
        {{{0, 10}, {400, 10}, {800, 10}}, 30, {{0, 801}}},            // within the budget
        {{{0, 10}, {400, 10}, {800, 10}}, 29, {{0, 800}, {800, 801}}},
        {{{800, 10}, {0, 10}, {400, 10}}, 10, {{0, 400}, {400, 800}, {800, 801}}},
        // Most votes late: the cuts follow the votes, not the frames.
        {{{0, 1}, {100, 1}, {600, 50}, {700, 50}}, 60, {{0, 700}, {700, 701}}},
        // Records of one frame stay together.
        {{{0, 10}, {500, 10}, {500, 10}, {900, 10}}, 20, {{0, 900}, {900, 901}}},
        // No more windows than fit 10 s each: 400 frames hold two.
        {{{0, 10}, {100, 10}, {200, 10}, {300, 10}, {399, 10}}, 1, {{0, 300}, {300, 400}}},
        // Frames far up: an end past the last 32-bit frame.
        {{{4294967295u, 3}, {4294966000u, 3}}, 3, {{4294966000u, 4294967295u}, {4294967295u, 4294967296u}}},
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        const std::vector<QueryWindow> got = queryWindows(cases[c].records, cases[c].mostVotes, 8000);
        ASSERT_EQ(got.size(), cases[c].expected.size()) << "case " << c;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].first, cases[c].expected[k].first) << "case " << c << ", window " << k;
            EXPECT_EQ(got[k].end, cases[c].expected[k].end) << "case " << c << ", window " << k;
        }
    }
}

TEST(WindowRecords, SelectsEachHashsRecordsOfTheWindowsFrames)
{
    // Ordered by hash, then frame: hash 0 at frames 1, 5, 9; hash 1 at 6;
    // hash 2 at 2, 3.
    const std::vector<Landmark> records = {{1, 10}, {5, 10}, {9, 10}, {6, 20}, {2, 30}, {3, 30}};
    const std::vector<uint32_t> start = {0, 3, 4, 6};
    WindowRecords w;
    w.select(records, start, {3, 7});
    EXPECT_EQ(w.from, (std::vector<uint32_t>{1, 3, 5}));
    EXPECT_EQ(w.to, (std::vector<uint32_t>{2, 4, 6}));
    w.select(records, start, {7, 100});
    EXPECT_EQ(w.from, (std::vector<uint32_t>{2, 4, 6}));
    EXPECT_EQ(w.to, (std::vector<uint32_t>{3, 4, 6}));
}

} // namespace
} // namespace sonmark::index
