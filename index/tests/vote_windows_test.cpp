#include "index/vote_windows.h"

#include <gtest/gtest.h>

namespace sonmark::index {
namespace {

TEST(QueryWindows, CoverTheQueryInAsFewEqualWindowsAsFit)
{
    // 30 s at 8000 samples per second are 468 frames (hop 512).
    const struct {
        uint32_t first, last;
        int rate;
        std::vector<QueryWindow> expected;
    } cases[] = {
        {0, 0, 8000, {{0, 1}}},
        {100, 567, 8000, {{100, 568}}},                        // 468 frames: one window
        {100, 568, 8000, {{100, 334}, {334, 569}}},            // one frame more: two
        {0, 2807, 8000, {{0, 468}, {468, 936}, {936, 1404}, {1404, 1872}, {1872, 2340}, {2340, 2808}}},
        {0, 935, 16000, {{0, 936}}},                           // twice the frames a second
        {4000000000u, 4000000937u, 8000, {{4000000000u, 4000000312u}, {4000000312u, 4000000625u}, {4000000625u, 4000000938u}}},
    };
    for (const auto &c : cases) {
        const std::vector<QueryWindow> got = queryWindows(c.first, c.last, c.rate);
        ASSERT_EQ(got.size(), c.expected.size()) << c.first << ".." << c.last;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].first, c.expected[k].first) << c.first << ".." << c.last << ", window " << k;
            EXPECT_EQ(got[k].end, c.expected[k].end) << c.first << ".." << c.last << ", window " << k;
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
