// Peak finding (every kernel family) and pairing against the literal
// algorithms, on random rows built to contain ties, plateaus and cells just
// around the floor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "landmarks/peak_finding.h"
#include "landmarks/peak_pairing.h"
#include "reference/reference_landmarks.h"

namespace sonmark {
namespace {

// Powers drawn from few levels so that equal neighbours are common, with
// the floor itself and values just above it among them. With nearTies the
// levels are distinct doubles that round to the same float (and share a
// prefilter key); with wide they run from far below the floor to beyond
// the keys' range, where keys clamp.
reference::PowerRows randomRows(std::mt19937& rng, int count, int levels, bool nearTies = false, bool wide = false) {
    std::uniform_int_distribution<int> level(0, levels - 1);
    std::uniform_real_distribution<double> sparse(0.0, 1.0);
    reference::PowerRows rows(static_cast<size_t>(count));
    for (auto& row : rows) {
        for (double& p : row) {
            const int l = level(rng);
            p = l == 0 ? 0.0 : l == 1 ? 0.0001 : l == 2 ? 107375.0 / 1073741824.0 : l * 0.25;
            if (nearTies && l > 0) p = 0.5 + l * 0x1p-44;
            if (wide && l > 2) p = std::ldexp(1.0 + (l % 3) * 0x1p-11, -16 + 41 * l / levels);
            if (sparse(rng) < 0.3) p = 0.0;
        }
    }
    return rows;
}

class PeakFindingTest : public ::testing::TestWithParam<KernelSet> {};

TEST_P(PeakFindingTest, MatchesTheMaskWalk) {
    if (!kernelSetSupported(GetParam())) GTEST_SKIP() << kernelSetMissingReason(GetParam());
    std::mt19937 rng(7);
    for (int trial = 0; trial < 60; ++trial) {
        const int count = 11 + trial % 20;
        const reference::PowerRows rows = randomRows(rng, count, 3 + trial % 12, trial % 3 == 2, trial % 4 == 3);
        const reference::PeakRows expected = reference::pickPeaks(rows);
        PeakList peaks(count - 10);
        findPeaks(std::span<const ChannelRow>(rows.data(), rows.size()), peaks, GetParam());
        ASSERT_EQ(peaks.rowCount(), count - 10);
        for (int r = 0; r < count - 10; ++r) {
            std::vector<int> expectedBins, actualBins;
            for (int i = 20; i < 512; ++i) {
                if (expected[r][i].isPeak) expectedBins.push_back(i);
            }
            for (const Peak& p : peaks.row(r)) {
                actualBins.push_back(p.bin);
                EXPECT_EQ(p.power, rows[r + 5][p.bin]);
            }
            ASSERT_EQ(actualBins, expectedBins) << "trial " << trial << ", row " << r;
        }
    }
}

// One rival of a cell at every place in and just around its diamond, with a
// power a hair above, equal to or a hair below the cell's (the same
// prefilter key in each case), for cells at the low edge, inside and at the
// high edge of the row: the flags of the mask walk.
TEST_P(PeakFindingTest, RivalsWithTheSameKeyAtEveryEdgeOfTheDiamond) {
    if (!kernelSetSupported(GetParam())) GTEST_SKIP() << kernelSetMissingReason(GetParam());
    const double power = 3.0;
    for (const int centre : {20, 200, 495, 511}) {
        for (int d = -5; d <= 5; ++d) {
            const int reach = 20 - 4 * std::abs(d);
            for (int offset = -reach - 1; offset <= reach + 1; ++offset) {
                const int bin = centre + offset;
                if ((d == 0 && offset == 0) || bin < 0 || bin >= 512) continue;
                for (const double rival : {power * (1 + 0x1p-40), power, power * (1 - 0x1p-40)}) {
                    reference::PowerRows rows(11);
                    for (auto& row : rows) row.fill(0.0);
                    rows[5][static_cast<size_t>(centre)] = power;
                    rows[static_cast<size_t>(5 + d)][static_cast<size_t>(bin)] = rival;
                    const reference::PeakRows expected = reference::pickPeaks(rows);
                    PeakList peaks(1);
                    findPeaks(std::span<const ChannelRow>(rows.data(), rows.size()), peaks, GetParam());
                    std::vector<int> expectedBins, actualBins;
                    for (int i = 20; i < 512; ++i) {
                        if (expected[0][i].isPeak) expectedBins.push_back(i);
                    }
                    for (const Peak& p : peaks.row(0)) actualBins.push_back(p.bin);
                    ASSERT_EQ(actualBins, expectedBins)
                        << "cell " << centre << ", rival " << d << " rows and " << offset << " bins away, power "
                        << (rival > power ? "above" : rival < power ? "below" : "equal");
                }
            }
        }
    }
}

// Rows fed in overlapping calls, as the extractor feeds them (each call
// starts with the last ten rows of the one before), with one carry: the
// flags are those of one call over all rows.
TEST_P(PeakFindingTest, CallsSharingACarryMatchOneCall) {
    if (!kernelSetSupported(GetParam())) GTEST_SKIP() << kernelSetMissingReason(GetParam());
    std::mt19937 rng(13);
    for (int trial = 0; trial < 20; ++trial) {
        const int count = 40 + trial;
        const reference::PowerRows rows = randomRows(rng, count, 3 + trial % 12, trial % 3 == 2);
        std::vector<const ChannelRow*> pointers;
        for (const auto& row : rows) pointers.push_back(&row);
        PeakList whole(count - 10), pieces(count - 10);
        findPeaks(pointers, whole, GetParam());
        RowMaximaCarry carry;
        for (int first = 0, length = 11 + trial % 7; first + 10 < count; first += length - 10) {
            const int n = std::min(length, count - first);
            findPeaks(std::span<const ChannelRow* const>(pointers).subspan(static_cast<size_t>(first), static_cast<size_t>(n)),
                      pieces, GetParam(), carry);
        }
        ASSERT_EQ(pieces.rowCount(), whole.rowCount());
        for (int r = 0; r < whole.rowCount(); ++r) {
            std::vector<int> wholeBins, pieceBins;
            for (const Peak& p : whole.row(r)) wholeBins.push_back(p.bin);
            for (const Peak& p : pieces.row(r)) pieceBins.push_back(p.bin);
            ASSERT_EQ(pieceBins, wholeBins) << "trial " << trial << ", row " << r;
        }
    }
}

// The prefilter's vector kernels of a family: its keys and maxima.
struct PrefilterKernels {
    void (*keys)(const double*, RowKeys&);
    void (*maxima)(const RowKeys&, RowMaxima&);
};

class PrefilterTest : public ::testing::TestWithParam<KernelSet> {
protected:
    PrefilterKernels kernels() const {
        return GetParam() == KernelSet::kAvx512 ? PrefilterKernels{computeRowKeysAvx512, computeRowMaximaAvx512}
                                                : PrefilterKernels{computeRowKeysAvx2, computeRowMaximaAvx2};
    }
};

#define SKIP_WITHOUT_VECTOR_KEYS()                                                                  \
    if (GetParam() == KernelSet::kPortable) GTEST_SKIP() << "the portable family compares doubles"; \
    if (!kernelSetSupported(GetParam())) GTEST_SKIP() << kernelSetMissingReason(GetParam())

// The vector keys against the one-at-a-time key, on powers around every
// edge of the range and a step either side of key boundaries; and the key
// never reverses an order.
TEST_P(PrefilterTest, VectorKeysMatchAndKeepTheOrder) {
    SKIP_WITHOUT_VECTOR_KEYS();
    std::mt19937 rng(5);
    std::vector<double> powers = {0.0, 0x1p-30, 0x1p-14, std::nextafter(0x1p-14, 0.0), 0.0001, 0x1p22,
                                  std::nextafter(0x1p22, 0.0), 0x1p40, 1.0, std::nextafter(1.0, 2.0)};
    std::uniform_int_distribution<int> exponent(-40, 30);
    while (powers.size() < kChannelBins) {
        const double p = std::ldexp(1.0 + (rng() % 4096) * 0x1p-12, exponent(rng));
        powers.push_back(p), powers.push_back(std::nextafter(p, 0.0));
    }
    ChannelRow row{};
    std::copy_n(powers.begin(), kChannelBins, row.begin());
    RowKeys keys;
    kernels().keys(row.data(), keys);
    for (int i = 0; i < kChannelBins; ++i) {
        ASSERT_EQ(keys.cells()[i], powerKey(row[i])) << "power " << row[i];
        for (int j = 0; j < kChannelBins; ++j) {
            if (row[i] < row[j]) {
                ASSERT_LE(powerKey(row[i]), powerKey(row[j])) << row[i] << " " << row[j];
            }
        }
    }
    EXPECT_LT(powerKey(std::nextafter(0x1p22, 0.0)), INT16_MAX);  // a frame's powers are never clamped at the top
    EXPECT_GT(powerKey(0.0001), RowKeys::kLeastKey);             // nor is a power that can be a peak at the bottom
}

// The maxima against the maximum over each window, cut at the row's ends,
// on keys of few levels (many ties), of all levels, and with single peaks
// at the ends of the row.
TEST_P(PrefilterTest, VectorMaximaAreTheWindowMaxima) {
    SKIP_WITHOUT_VECTOR_KEYS();
    std::mt19937 rng(17);
    for (int round = 0; round < 40; ++round) {
        RowKeys keys;
        PowerKey* cells = keys.cells_ + RowKeys::kPad;
        for (int i = 0; i < kChannelBins; ++i) {
            const int levels = round % 3 == 0 ? 4 : 65536;
            cells[i] = static_cast<PowerKey>(INT16_MIN + static_cast<int>(rng() % static_cast<unsigned>(levels)));
            if (round % 3 == 2) cells[i] = RowKeys::kLeastKey;
        }
        if (round % 3 == 2) cells[round % 2 == 0 ? 0 : kChannelBins - 1] = INT16_MAX;
        RowMaxima maxima;
        kernels().maxima(keys, maxima);
        const int from = GetParam() == KernelSet::kAvx512 ? 0 : RowMaxima::kFrom;  // AVX-512: every bin
        for (int i = from; i < RowMaxima::kTo; ++i) {
            for (const int reach : {12, 16, 20}) {
                PowerKey expected = RowKeys::kLeastKey;
                for (int j = std::max(0, i - reach); j <= std::min(kChannelBins - 1, i + reach); ++j) {
                    expected = std::max(expected, cells[j]);
                }
                const PowerKey* computed = reach == 12 ? maxima.reach12() : reach == 16 ? maxima.reach16() : maxima.reach20();
                ASSERT_EQ(computed[i], expected)
                    << "round " << round << ", bin " << i << ", reach " << reach;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, PrefilterTest, ::testing::ValuesIn(kAllKernelSets),
                         [](const auto& info) { return std::string(kernelSetName(info.param)); });

INSTANTIATE_TEST_SUITE_P(AllKernels, PeakFindingTest, ::testing::ValuesIn(kAllKernelSets),
                         [](const auto& info) { return std::string(kernelSetName(info.param)); });

PeakList peakListOf(const reference::PeakRows& rows) {
    PeakList peaks(static_cast<int>(rows.size()));
    for (const auto& row : rows) {
        for (int i = 20; i < 512; ++i) {
            if (row[i].isPeak) peaks.add(i, row[i].power);
        }
        peaks.closeRow();
    }
    return peaks;
}

std::vector<reference::Pair> pairsOf(const PeakList& peaks, uint32_t base, KernelSet set) {
    std::vector<PeakPair> pairs;
    EXPECT_EQ(pairPeaks(peaks, base, pairs, set), std::max(peaks.rowCount() - 24, 0));
    std::vector<reference::Pair> out;
    for (const PeakPair& p : pairs) out.push_back({p.anchorFrame, p.anchorBin, p.targetBin, p.frameDelta});
    return out;
}

class PeakPairingKernelTest : public ::testing::TestWithParam<KernelSet> {};

TEST_P(PeakPairingKernelTest, MatchesTheCandidateSort) {
    if (!kernelSetSupported(GetParam())) GTEST_SKIP() << kernelSetMissingReason(GetParam());
    std::mt19937 rng(11);
    for (int trial = 0; trial < 60; ++trial) {
        // Dense and sparse peak rows; few distinct powers, so that ties meet
        // at the cut after the second pair, with at most 32 candidates in
        // the sparse trials (where the order of ties is fixed). The number
        // of peaks a window holds runs over many multiples of a vector.
        const int rowCount = 20 + trial % 15;
        const double density = trial % 3 == 0 ? 0.05 : trial % 3 == 1 ? 0.004 : 0.0005 * (1 + trial % 7);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        reference::PeakRows rows(static_cast<size_t>(rowCount));
        for (auto& row : rows) {
            for (int i = 20; i < 512; ++i) row[i] = {u(rng) < density, 0.5 + static_cast<int>(u(rng) * 3) * 0.25};
        }
        const uint32_t base = 65530u + static_cast<uint32_t>(trial);
        const std::vector<reference::Pair> expected = reference::pairPeaks(rows, base);
        const std::vector<reference::Pair> actual = pairsOf(peakListOf(rows), base, GetParam());
        ASSERT_EQ(actual.size(), expected.size()) << "trial " << trial;
        for (size_t k = 0; k < actual.size(); ++k) ASSERT_EQ(actual[k], expected[k]) << "trial " << trial << ", pair " << k;
    }
}

// One strong target at every edge of an anchor's window (rows 1 and 24 in,
// 25 out; bins 75 below and 74 above in, one further out; the own bin passed
// over), for anchors at both ends of the channel and inside it, among 0 to
// 40 weaker peaks of equal power that fill the window's rows (so that the
// peaks an anchor looks at end at every lane of a vector, and ties meet at
// the second pair).
TEST_P(PeakPairingKernelTest, TargetsAtEveryEdgeOfTheWindow) {
    if (!kernelSetSupported(GetParam())) GTEST_SKIP() << kernelSetMissingReason(GetParam());
    for (const int anchor : {20, 21, 200, 436, 511}) {
        for (const int row : {1, 2, 23, 24, 25}) {
            for (const int offset : {-76, -75, -74, -1, 0, 1, 73, 74, 75}) {
                for (const int fillers : {0, 1, 15, 16, 17, 31, 32, 33, 40}) {
                    reference::PeakRows rows(27);
                    rows[1][anchor] = {true, 0.25};
                    const int bin = anchor + offset;
                    if (bin >= 20 && bin < 512) rows[static_cast<size_t>(1 + row)][static_cast<size_t>(bin)] = {true, 0.9};
                    for (int f = 0; f < fillers; ++f) {
                        auto& cell = rows[static_cast<size_t>(2 + f % 25)][static_cast<size_t>(20 + (f * 37 + anchor) % 492)];
                        if (!cell.isPeak) cell = {true, 0.5};
                    }
                    const auto expected = reference::pairPeaks(rows, 7);
                    ASSERT_EQ(pairsOf(peakListOf(rows), 7, GetParam()), expected)
                        << "anchor " << anchor << ", target " << row << " rows and " << offset << " bins away, "
                        << fillers << " fillers";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, PeakPairingKernelTest, ::testing::ValuesIn(kAllKernelSets),
                         [](const auto& info) { return std::string(kernelSetName(info.param)); });

}  // namespace
}  // namespace sonmark
