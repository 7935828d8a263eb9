#include "index/landmark_collector.h"
#include "synthetic_audio.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace sonmark::index {
namespace {

TEST(LandmarkCollector, CutsOfTheStreamGiveTheSameRecords)
{
    const auto audio = testing::syntheticMusic(7, 10, 8000);
    const auto whole = collectLandmarks(audio);
    ASSERT_GT(whole.size(), 200u);
    for (const size_t block : {1u, 511u, 4096u, 30000u}) {
        LandmarkCollector c;
        for (size_t i = 0; i < audio.size(); i += block)
            c.feed(std::span<const int16_t>(audio).subspan(i, std::min(block, audio.size() - i)));
        EXPECT_EQ(c.landmarks(), whole) << "blocks of " << block;
    }
}

// One library call that completes more than 65536 frames may merge two
// records 65536 frames apart (their 16-bit frame fields are equal). The
// collector takes spans of any length, so it must cut them well below that:
// audio that repeats every 1024 frames, fed as one span longer than 65536
// frames, gives the records of small blocks, including the repeats exactly
// 65536 frames apart.
TEST(LandmarkCollector, ASpanLongerThanTheFrameFieldKeepsRecordsSixteenBitsApart)
{
    const size_t period = 1024 * kHopSamples;
    const auto once = testing::syntheticMusic(11, static_cast<double>(period) / 8000, 8000);
    ASSERT_EQ(once.size(), period);
    std::vector<int16_t> audio;
    const size_t total = 65536 * kHopSamples + 3 * period;
    audio.reserve(total);
    while (audio.size() < total) audio.insert(audio.end(), once.begin(), once.end());

    const auto whole = collectLandmarks(audio);
    LandmarkCollector blocks;
    for (size_t i = 0; i < audio.size(); i += 4096)
        blocks.feed(std::span<const int16_t>(audio).subspan(i, std::min<size_t>(4096, audio.size() - i)));
    EXPECT_EQ(whole, blocks.landmarks());
    const auto repeated = std::count_if(whole.begin(), whole.end(), [&](const Landmark &l) {
        return std::binary_search(whole.begin(), whole.end(), Landmark{l.frame + 65536, l.hash},
                                  [](const Landmark &a, const Landmark &b) {
                                      return a.frame != b.frame ? a.frame < b.frame : a.hash < b.hash;
                                  });
    });
    EXPECT_GT(repeated, 100);
}

TEST(LandmarkCollector, ResetStartsANewStream)
{
    const auto audio = testing::syntheticMusic(8, 6, 8000);
    LandmarkCollector c;
    c.feed(testing::syntheticMusic(9, 3, 8000));
    c.reset();
    c.feed(audio);
    EXPECT_EQ(c.landmarks(), collectLandmarks(audio));
    EXPECT_EQ(c.sampleCount(), audio.size());
}

TEST(LandmarkCollector, FramesKeepCountingPastSixteenBits)
{
    // (frames completed when reported, 16-bit frame) -> full frame.
    const struct {
        uint64_t completed;
        uint16_t low;
        uint32_t full;
    } cases[] = {
        {29, 0, 0},
        {100, 70, 70},
        {65535, 65500, 65500},
        {65536 + 20, 65530, 65530},       // reported just after the wrap
        {65536 + 40, 5, 65536 + 5},       // anchored after the wrap
        {3 * 65536 + 31, 0, 3 * 65536},
        {3 * 65536 + 10, 65535, 3 * 65536 - 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(unwrapFrame(c.completed, c.low), c.full) << c.completed << " " << c.low;
}

} // namespace
} // namespace sonmark::index
