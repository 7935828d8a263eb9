/*
 * Checks pickPeaks on small hand-made blocks and then on random ones. Each test fills rows of
 * powers, runs them through pick() and reads the judged cells, where out[r] belongs to rows[r +
 * 5]. The hand-made blocks isolate one part of the rule each, such as the floor, ties, the reach
 * or the edges. The random blocks are compared cell by cell with isPeakByRule, a slow direct form
 * of the same rule.
 */
#include "landmarks/peak_picking.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace sonmark {
namespace {

using Rows = std::vector<ChannelRow>;

Rows zeroRows(int count) {
    Rows rows(count);
    for (ChannelRow& r : rows) r.fill(0.0);
    return rows;
}

std::vector<PeakRow> pick(const Rows& rows) {
    std::vector<uint8_t> mask(rows.size() * kChannelBins);
    // Five context rows on each side get no output row. The subtraction is unsigned, so callers
    // must pass at least 10 rows, and 11 to have one judged.
    std::vector<PeakRow> out(rows.size() - 10);
    pickPeaks(rows, mask, out);
    return out;
}

// The rule written out directly: above the floor, and no strictly greater
// cell within the diamond.
bool isPeakByRule(const Rows& rows, int t, int i) {
    const double p = rows[t][i];
    if (i < kLowestPeakBin || !(p > 0.0001)) return false;
    for (int r = t - 5; r <= t + 5; ++r) {
        if (r < 0 || r >= static_cast<int>(rows.size())) continue;
        // The reach shrinks by 4 bins per row of distance: 20 in the cell's own row, 12 two rows
        // away, and 0 at five rows, where only the same bin counts.
        const int reach = 4 * (5 - std::abs(r - t));
        for (int j = i - reach; j <= i + reach; ++j) {
            if (j >= 0 && j < kChannelBins && rows[r][j] > p) return false;
        }
    }
    return true;
}

// A block of 11 rows judges row 5 only.
bool centreIsPeak(const Rows& rows, int bin) { return pick(rows)[0][bin].isPeak; }

TEST(PeakPicking, SilenceHasNoPeaks) {
    const auto out = pick(zeroRows(16));
    ASSERT_EQ(out.size(), 6u);
    for (const PeakRow& row : out) {
        for (const PeakCell& c : row) {
            ASSERT_FALSE(c.isPeak);
            ASSERT_EQ(c.power, 0.0);
        }
    }
}

TEST(PeakPicking, Floor) {
    // The floor is 0.0001 * 2^30 = 107374.18 units of 2^-30, so 107374 units fall below it and
    // 107375 are the first above. A power equal to the floor is no peak.
    for (auto [power, expected] : {std::pair{0.0001, false}, {107374.0 / 1073741824.0, false},
                                   {107375.0 / 1073741824.0, true}}) {
        Rows rows = zeroRows(11);
        rows[5][200] = power;
        EXPECT_EQ(centreIsPeak(rows, 200), expected) << power;
    }
}

TEST(PeakPicking, EqualPowersDoNotSuppressEachOther) {
    Rows rows = zeroRows(16);
    rows[5][100] = rows[5][101] = 0.5;
    // Five rows apart the reach is 0, so these two cells still see each other. With 16 rows, rows
    // 5 and 10 are the first and last judged.
    rows[10][300] = rows[5][300] = 0.25;
    const auto out = pick(rows);
    EXPECT_TRUE(out[0][100].isPeak);
    EXPECT_TRUE(out[0][101].isPeak);
    EXPECT_TRUE(out[0][300].isPeak);
    EXPECT_TRUE(out[5][300].isPeak);
}

TEST(PeakPicking, DiamondReach) {
    // Row distance -> farthest bin offset a greater cell still suppresses.
    const int reach[] = {20, 16, 12, 8, 4, 0};
    for (int distance = 0; distance <= 6; ++distance) {
        const int limit = distance <= 5 ? reach[distance] : -1;
        for (int offset = 0; offset <= 21; ++offset) {
            // Here the greater cell would overwrite the very cell under test.
            if (distance == 0 && offset == 0) continue;
            // 17 rows leave room for distance 6, row 11, where limit -1 expects a peak at every
            // offset.
            Rows rows = zeroRows(17);
            rows[5][200] = 0.5;
            rows[5 + distance][200 + offset] = 0.9;
            EXPECT_EQ(centreIsPeak(rows, 200), offset > limit)
                << "distance " << distance << " offset " << offset;
        }
    }
}

TEST(PeakPicking, BeatenCellsStillSuppress) {
    Rows rows = zeroRows(11);
    rows[5][20] = 0.003;
    rows[5][40] = 0.002;
    // Bin 60 is 40 bins from bin 20, out of its reach, so only the beaten bin 40 can suppress it.
    // Clearing beaten cells during the walk would make it a peak.
    rows[5][60] = 0.001;
    const auto out = pick(rows);
    EXPECT_TRUE(out[0][20].isPeak);
    EXPECT_FALSE(out[0][40].isPeak);
    EXPECT_FALSE(out[0][60].isPeak);
}

TEST(PeakPicking, LowBinsAndChannelEdges) {
    Rows rows = zeroRows(11);
    rows[5][15] = 0.9;   // never a peak itself, but suppresses bin 30
    rows[5][30] = 0.5;
    rows[5][511] = 0.4;  // compared with 491..511 only
    // 511 - 490 = 21, one bin past the reach, so the greater power here leaves 511 a peak.
    rows[5][490] = 0.8;
    const auto out = pick(rows);
    EXPECT_FALSE(out[0][15].isPeak);
    EXPECT_EQ(out[0][15].power, 0.0);
    EXPECT_FALSE(out[0][30].isPeak);
    EXPECT_TRUE(out[0][511].isPeak);
    EXPECT_TRUE(out[0][490].isPeak);
}

TEST(PeakPicking, ContextRowsSuppressButAreNotJudged) {
    Rows rows = zeroRows(11);
    rows[5][200] = 0.5;
    rows[0][200] = 0.9;  // five rows before, same bin
    rows[10][300] = 0.9;
    const auto out = pick(rows);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0][200].isPeak);
    // A suppressed cell still reports its power; only bins below kLowestPeakBin report 0.
    EXPECT_EQ(out[0][200].power, 0.5);
    EXPECT_FALSE(out[0][300].isPeak);
}

TEST(PeakPicking, MatchesTheRuleOnRandomBlocks) {
    std::mt19937 rng(11);
    // Coarse power levels make ties common; the floor sits inside the range.
    std::uniform_int_distribution<int> level(0, 40);
    for (int block = 0; block < 20; ++block) {
        Rows rows = zeroRows(11 + block % 9);
        for (ChannelRow& r : rows) {
            // Every third block spans 0 to 0.0004, with the floor near level 10. In the others
            // level 1 is already 0.001, so only level 0 fails the floor and the diamond decides
            // the rest.
            for (double& p : r) p = level(rng) * 0.00001 * (block % 3 == 0 ? 1.0 : 100.0);
        }
        const auto out = pick(rows);
        for (int t = 5; t < static_cast<int>(rows.size()) - 5; ++t) {
            for (int i = 0; i < kChannelBins; ++i) {
                const PeakCell& cell = out[t - 5][i];
                ASSERT_EQ(cell.isPeak, isPeakByRule(rows, t, i)) << "block " << block << " t " << t << " i " << i;
                ASSERT_EQ(cell.power, i < kLowestPeakBin ? 0.0 : rows[t][i]);
            }
        }
    }
}

}  // namespace
}  // namespace sonmark
