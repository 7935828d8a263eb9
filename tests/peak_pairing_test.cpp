#include "landmarks/peak_pairing.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace sonmark {
namespace {

struct Peak { int row, bin; double power; };

std::vector<PeakRow> peakRows(int count, std::initializer_list<Peak> peaks) {
    std::vector<PeakRow> rows(count);
    for (const Peak& p : peaks) rows[p.row][p.bin] = {true, p.power};
    return rows;
}

// (targetBin, frameDelta) of the pairs of the anchor.
std::vector<std::pair<int, int>> targets(const std::vector<PeakPair>& pairs) {
    std::vector<std::pair<int, int>> t;
    for (const PeakPair& p : pairs) t.emplace_back(p.targetBin, p.frameDelta);
    return t;
}

std::vector<PeakPair> pair(const std::vector<PeakRow>& rows, uint32_t base = 0, int* anchorRows = nullptr) {
    std::vector<PeakPair> out;
    const int a = pairPeaks(rows, base, out);
    if (anchorRows) *anchorRows = a;
    return out;
}

using Targets = std::vector<std::pair<int, int>>;

TEST(PeakPairing, NeedsTwentyFourRowsOfLookAhead) {
    int anchors = -1;
    EXPECT_TRUE(pair(peakRows(24, {{0, 200, 1.0}, {1, 210, 1.0}}), 0, &anchors).empty());
    EXPECT_EQ(anchors, 0);
    EXPECT_TRUE(pair({}, 0, &anchors).empty());
    EXPECT_EQ(anchors, 0);
    const auto pairs = pair(peakRows(25, {{0, 200, 1.0}, {1, 210, 1.0}, {5, 300, 1.0}}), 0, &anchors);
    EXPECT_EQ(anchors, 1);
    EXPECT_EQ(targets(pairs), (Targets{{210, 1}}));  // only row 0 anchors
}

TEST(PeakPairing, TargetWindow) {
    // Bins 125 and 274 are inside the window of an anchor at 200; 124 and 275 are not.
    EXPECT_EQ(targets(pair(peakRows(25, {{0, 200, 0.1}, {3, 125, 0.5}, {4, 274, 0.4}, {2, 124, 9.0}, {2, 275, 9.0}}))),
              (Targets{{125, 3}, {274, 4}}));
    // Row d + 24 is inside; d + 25 and row d itself are not (the peak at 203
    // is an anchor of its own, with the same single target).
    EXPECT_EQ(targets(pair(peakRows(26, {{0, 200, 0.1}, {24, 201, 0.5}, {25, 202, 9.0}, {0, 203, 9.0}}))),
              (Targets{{201, 24}, {201, 24}}));
}

TEST(PeakPairing, OwnBinIsPassedOver) {
    EXPECT_EQ(targets(pair(peakRows(25, {{0, 200, 0.1}, {2, 200, 9.0}, {3, 190, 0.5}, {4, 210, 0.4}}))),
              (Targets{{190, 3}, {210, 4}}));
    EXPECT_TRUE(pair(peakRows(25, {{0, 200, 0.1}, {2, 200, 9.0}})).empty());
    EXPECT_EQ(targets(pair(peakRows(25, {{0, 200, 0.1}, {2, 200, 9.0}, {6, 201, 0.5}}))), (Targets{{201, 6}}));
}

TEST(PeakPairing, ChannelEdges) {
    // Anchor at 20 looks at 20..94, anchor at 511 at 436..511.
    EXPECT_EQ(targets(pair(peakRows(25, {{0, 20, 0.1}, {1, 94, 0.5}, {2, 95, 9.0}}))), (Targets{{94, 1}}));
    EXPECT_EQ(targets(pair(peakRows(25, {{0, 511, 0.1}, {1, 436, 0.5}, {2, 435, 9.0}}))), (Targets{{436, 1}}));
}

TEST(PeakPairing, EqualPowersKeepCollectionOrder) {
    EXPECT_EQ(targets(pair(peakRows(25, {{0, 200, 0.1}, {3, 210, 0.5}, {5, 190, 0.5}, {7, 205, 0.5}}))),
              (Targets{{210, 3}, {190, 5}}));
    EXPECT_EQ(targets(pair(peakRows(25, {{0, 200, 0.1}, {2, 230, 0.9}, {3, 260, 0.5}, {4, 180, 0.5}}))),
              (Targets{{230, 2}, {260, 3}}));
    // More than 32 equal candidates: still the first two collected.
    std::vector<PeakRow> rows = peakRows(25, {{0, 200, 0.1}});
    for (int r = 1; r <= 24; ++r) {
        for (int k : {150, 260}) rows[r][k] = {true, 0.5};
    }
    EXPECT_EQ(targets(pair(rows)), (Targets{{150, 1}, {260, 1}}));
}

TEST(PeakPairing, AnchorFramesWrapAtSixteenBits) {
    const auto pairs = pair(peakRows(31, {{6, 200, 0.1}, {7, 210, 0.5}}), 65530);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].anchorFrame, 0);
    EXPECT_EQ(pairs[0].anchorBin, 200);
}

TEST(PeakPairing, AnchorPowerPlaysNoPart) {
    EXPECT_EQ(targets(pair(peakRows(25, {{0, 200, 100.0}, {1, 220, 0.001}, {2, 180, 0.002}}))),
              (Targets{{180, 2}, {220, 1}}));
}

}  // namespace
}  // namespace sonmark
