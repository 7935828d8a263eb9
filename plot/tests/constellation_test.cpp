// The picture's peaks and pairs are the library's: the pairs of the model
// give exactly the records the four exported functions write, and an
// excerpt sees the same peaks and pairs as the whole stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "plot/constellation.h"
#include "plot/hash_geometry.h"
#include "test_support.h"

namespace sonmark::plot {
namespace {

constexpr int kRate = 8000;

using PeakKey = std::tuple<int64_t, int, int>;                          // frame, grid, FFT bin
using PairKey = std::tuple<int64_t, int, int, int64_t, int, uint32_t>;  // anchor, target, hash

PeakKey key(const Peak& p) { return {p.frame, p.grid, p.fftBin}; }
PairKey key(const Pair& p) {
    return {p.anchor.frame, p.anchor.grid, p.anchor.fftBin, p.target.frame, p.target.fftBin, p.hash};
}

std::set<PeakKey> peakSet(const Constellation& model) {
    std::set<PeakKey> set;
    for (const Peak& p : model.peaks) set.insert(key(p));
    return set;
}

const std::vector<int16_t>& signal() {
    static const std::vector<int16_t> samples = cli::test::makeTestSignal(kRate, kRate * 12);
    return samples;
}

TEST(Constellation, PairsOfTheWholeStreamAreTheLibraryRecords) {
    const auto& samples = signal();
    const int64_t frames = gridFrames(static_cast<int64_t>(samples.size()), 0);
    const Constellation model = computeConstellation(samples, 0, frames);

    cli::test::RecordSet records;
    for (const Pair& p : model.pairs) records.emplace(static_cast<uint16_t>(p.anchor.frame), p.hash);
    const cli::test::RecordSet library = cli::test::recordSet(cli::test::libraryBytes(samples, 4096));
    ASSERT_GT(library.size(), 1000u);
    EXPECT_EQ(records, library);

    // Every pair joins two drawn peaks of one grid and one bin channel, and
    // its hash says the same bins and frame distance.
    const std::set<PeakKey> peaks = peakSet(model);
    for (const Pair& p : model.pairs) {
        ASSERT_TRUE(peaks.count(key(p.anchor)) && peaks.count(key(p.target)));
        EXPECT_EQ(p.anchor.grid, p.target.grid);
        EXPECT_EQ(p.anchor.fftBin % 2, p.target.fftBin % 2);
        const PairGeometry g = decodeHash(p.hash);
        EXPECT_EQ(g.anchorBin, p.anchor.fftBin / 2);
        EXPECT_EQ(g.targetBin, p.target.fftBin / 2);
        EXPECT_EQ(g.frameDelta, p.target.frame - p.anchor.frame);
    }
}

TEST(Constellation, AnExcerptSeesWhatTheWholeStreamSees) {
    const auto& samples = signal();
    const Constellation whole = computeConstellation(samples, 0, gridFrames(static_cast<int64_t>(samples.size()), 0));
    // From the first frames (zero rows in front) and from the middle, given
    // only the samples the excerpt needs.
    for (const auto& [first, end] : {std::pair<int64_t, int64_t>{0, 40}, {70, 110}}) {
        const auto needed = static_cast<size_t>(samplesNeeded(end));
        ASSERT_LT(needed, samples.size());
        const std::vector<int16_t> prefix(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(needed));
        const Constellation part = computeConstellation(prefix, first, end);
        const auto inside = [&](int64_t frame) { return frame >= first && frame < end; };

        std::set<PeakKey> expectedPeaks;
        for (const Peak& p : whole.peaks)
            if (inside(p.frame)) expectedPeaks.insert(key(p));
        EXPECT_EQ(peakSet(part), expectedPeaks) << first;

        std::set<PairKey> expectedPairs, pairs;
        for (const Pair& p : whole.pairs)
            if (inside(p.anchor.frame) || inside(p.target.frame)) expectedPairs.insert(key(p));
        for (const Pair& p : part.pairs) pairs.insert(key(p));
        EXPECT_FALSE(pairs.empty());
        EXPECT_EQ(pairs, expectedPairs) << first;

        for (int grid = 0; grid < kGrids; ++grid) {
            ASSERT_EQ(part.rows[grid].size(), static_cast<size_t>(end - first));
            EXPECT_EQ(part.rows[grid].front(), whole.rows[grid][static_cast<size_t>(first)]);
        }
    }
}

}  // namespace
}  // namespace sonmark::plot
