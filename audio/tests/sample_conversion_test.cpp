/*
 * Checks floatToInt16 at chosen edge values, then over the whole int16 range. The first test
 * covers ties, clipping, infinities and NaN; the second shows that scaling by 32768 loses no
 * value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/sample_conversion.h"

namespace sonmark::audio {
namespace {

TEST(FloatToInt16, RoundsToNearestAndClips) {
    struct Case {
        float in;
        int16_t out;
    };
    // A power of two, so 0.5f * lsb is an exact tie and not a value slightly to one side.
    const float lsb = 1.0f / 32768.0f;
    const Case cases[] = {
        {0.0f, 0},
        {lsb, 1},
        {-lsb, -1},
        {0.49f * lsb, 0},
        {0.5f * lsb, 1},      // halves go away from zero, both signs alike
        {-0.5f * lsb, -1},
        {1.5f * lsb, 2},
        {-1.5f * lsb, -2},
        {32766.6f * lsb, 32767},
        {1.0f, 32767},        // full scale positive clips to the largest value
        {-1.0f, -32768},
        {3.0f, 32767},
        {-3.0f, -32768},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},
        {std::nanf(""), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(floatToInt16(c.in), c.out) << c.in;
}

TEST(FloatToInt16, EveryInt16RoundTrips) {
    // v is an int because an int16_t could never exceed 32767 and end the loop.
    for (int v = -32768; v <= 32767; ++v)
        ASSERT_EQ(floatToInt16(static_cast<float>(v) / 32768.0f), v);
}

}  // namespace
}  // namespace sonmark::audio
