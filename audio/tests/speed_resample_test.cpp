// The streaming speed undo gives, block by block, the samples the one-shot
// resampling of the whole stream gives (less the filter's tail, which only
// the end of a stream flushes).
#include "audio/speed_resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace sonmark::audio {
namespace {

TEST(StreamingSpeedUndo, BlocksGiveTheWholeStreamsSamples) {
    constexpr int kRate = 8000;
    std::vector<int16_t> stream(5 * kRate);
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = static_cast<int16_t>(8000 * std::sin(0.05 * static_cast<double>(i)) +
                                         3000 * std::sin(0.31 * static_cast<double>(i)));
    for (const double speed : {0.98, 1.0, 1.015}) {
        SCOPED_TRACE(speed);
        const std::vector<int16_t> whole = undoSpeedChange(stream, kRate, speed);
        for (const size_t block : {1u, 333u, 2048u, 40000u}) {
            StreamingSpeedUndo undo(kRate, speed);
            std::vector<int16_t> pieces;
            for (size_t at = 0; at < stream.size(); at += block)
                undo.feed(std::span<const int16_t>(stream).subspan(at, std::min(block, stream.size() - at)), pieces);
            ASSERT_LE(pieces.size(), whole.size()) << block;
            EXPECT_GT(pieces.size() + 64, whole.size()) << block;  // only the filter's tail is missing
            EXPECT_TRUE(std::equal(pieces.begin(), pieces.end(), whole.begin())) << block;
        }
    }
}

}  // namespace
}  // namespace sonmark::audio
