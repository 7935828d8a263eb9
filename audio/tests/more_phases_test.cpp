// The more phases of a query: the first phase's records are all kept, and a
// shifted grid's record is added only where no record of its hash stands
// within a frame (the same evidence, which the matcher would count once).
#include "audio/query_landmarks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "audio/sample_signal.h"

namespace sonmark::audio {
namespace {

constexpr int kRate = 8000;

bool byFrameThenHash(const index::Landmark& a, const index::Landmark& b) {
    return a.frame != b.frame ? a.frame < b.frame : a.hash < b.hash;
}

// The demo signal with seeded white noise about 5 dB below it, so that the
// shifted grids find records of their own.
std::vector<int16_t> noisyClip() {
    std::vector<int16_t> clip = makeSampleSignal(kRate, 5 * kRate);
    uint32_t state = 12345;
    for (int16_t& s : clip) {
        state = state * 1664525u + 1013904223u;
        const int noise = static_cast<int>(state >> 20) - 2048;  // -2048..2047
        s = static_cast<int16_t>(std::clamp(s + noise, -32768, 32767));
    }
    return clip;
}

TEST(MorePhases, KeepTheFirstRecordsAndAddOnlyNewEvidence) {
    const std::vector<int16_t> clip = noisyClip();
    index::LandmarkCollector collector;
    const std::vector<index::Landmark> first = queryLandmarks(clip, collector);
    const std::vector<index::Landmark> all = withMorePhases(clip, first, collector);

    ASSERT_TRUE(std::is_sorted(all.begin(), all.end(), byFrameThenHash));
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    ASSERT_TRUE(std::includes(all.begin(), all.end(), first.begin(), first.end(), byFrameThenHash));
    EXPECT_GT(all.size(), first.size() + first.size() / 4);

    // What a shifted grid found, with every record once.
    std::vector<index::Landmark> shifted;
    for (const int shift : kMorePhaseShifts) {
        const auto more = queryLandmarks(std::span<const int16_t>(clip).subspan(static_cast<size_t>(shift)), collector);
        shifted.insert(shifted.end(), more.begin(), more.end());
    }
    std::sort(shifted.begin(), shifted.end(), byFrameThenHash);
    std::vector<index::Landmark> added;
    std::set_difference(all.begin(), all.end(), first.begin(), first.end(), std::back_inserter(added), byFrameThenHash);
    for (const index::Landmark& l : added) {
        SCOPED_TRACE(testing::Message() << "frame " << l.frame << " hash " << l.hash);
        EXPECT_TRUE(std::binary_search(shifted.begin(), shifted.end(), l, byFrameThenHash));
        // The first phase has no record of its hash within a frame.
        for (const index::Landmark& o : first) {
            if (o.hash == l.hash) {
                EXPECT_GT(std::abs(static_cast<int>(o.frame) - static_cast<int>(l.frame)), 1);
            }
        }
    }
}

TEST(MorePhases, AClipShorterThanAShiftKeepsItsRecords) {
    const std::vector<int16_t> clip(100, 1000);
    index::LandmarkCollector collector;
    const std::vector<index::Landmark> first{{3, 77}, {5, 12}};
    EXPECT_EQ(withMorePhases(clip, first, collector), first);
}

TEST(MorePhases, OnlyAnswersNearTheThresholdPayForThem) {
    // At 8000 Hz the least threshold is 36: clear from 72 (or half again
    // the clip's threshold), out of reach below threshold / 1.7.
    struct Case {
        int best, threshold;
        bool alternative, wanted;
    };
    for (const Case& c : {Case{20, 36, false, false}, Case{22, 36, false, true}, Case{35, 36, false, true},
                          Case{71, 36, false, true}, Case{72, 36, false, false}, Case{72, 36, true, true},
                          Case{80, 60, false, true}, Case{90, 60, false, false}, Case{500, 36, false, false}}) {
        index::MatchResult r;
        r.bestScore = c.best;
        r.threshold = c.threshold;
        if (c.alternative) r.alternatives.push_back({});
        EXPECT_EQ(wantsMorePhases(r, kRate), c.wanted) << c.best << " of " << c.threshold;
    }
}

}  // namespace
}  // namespace sonmark::audio
