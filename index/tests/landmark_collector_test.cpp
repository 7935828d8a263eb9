#include "index/landmark_collector.h"
#include "synthetic_audio.h"

#include <gtest/gtest.h>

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
