/*
 * Checks which speed factors a search tries, in what order, and how many the range and step yield.
 */
#include "index/speed_search.h"

#include <gtest/gtest.h>

namespace sonmark::index {
namespace {

TEST(SpeedSearch, TriesTheReferenceSpeedFirstThenOutwardsWithinTheRange)
{
    const std::vector<double> f = speedFactors({.maxChange = 0.03, .step = 0.01});
    const std::vector<double> expected = {1.0, 0.99, 1.01, 0.98, 1.02, 0.97, 1.03};
    ASSERT_EQ(f.size(), expected.size());
    for (size_t i = 0; i < f.size(); ++i)
        EXPECT_DOUBLE_EQ(f[i], expected[i]);
    EXPECT_EQ(speedFactors({.maxChange = 0.03, .step = 0}).size(), 1u);
    // Six steps of 0.005 fit each way, so 2 * 6 + 1 = 13.
    EXPECT_EQ(speedFactors({.maxChange = 0.03, .step = 0.005}).size(), 13u);
}

} // namespace
} // namespace sonmark::index
