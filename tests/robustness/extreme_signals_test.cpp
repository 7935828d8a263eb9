// Extreme signals: full scale, clipping, Nyquist, DC, near silence, and
// clicks whose power sits just below or just above the peak floor. Each
// yields the same records however it is cut, and what it yields follows
// from the peak and pairing rules.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "stream_session.h"
#include "test_signals.h"

namespace sonmark_probe {
namespace {

constexpr size_t kLength = 30000;

enum class Expect {
    NoRecords,          // nothing can be a peak
    SameEveryFrame,     // identical frames: every anchor frame has one hash set
    SomeRecords,        // only cut invariance is claimed
};

struct SignalCase {
    const char* name;
    std::function<std::vector<int16_t>()> make;
    Expect expect;
};
// By name: gtest's default dump of the raw bytes would read the padding.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

const SignalCase kSignals[] = {
    // Period 64 divides the hop and the grid offset: every frame of both
    // grids is the same, and odd harmonics 32 channel bins apart are peaks.
    {"square_period_64", [] { return squareWave(kLength, 64); }, Expect::SameEveryFrame},
    {"square_period_100", [] { return squareWave(kLength, 100); }, Expect::SomeRecords},
    // All energy at the Nyquist frequency, a bin no row holds.
    {"alternating_extremes", [] { return alternatingExtremes(kLength); }, Expect::NoRecords},
    // DC lands in the lowest bins; the few cells above channel bin 20 that
    // reach the floor lose to their stronger lower neighbours.
    {"dc_most_negative", [] { return constant(kLength, -32768); }, Expect::NoRecords},
    {"dc_most_positive", [] { return constant(kLength, 32767); }, Expect::NoRecords},
    {"dc_1000", [] { return constant(kLength, 1000); }, Expect::NoRecords},
    // |sample| <= 1 times a weight below 1 truncates to 0: silent rows.
    {"noise_within_1", [] { return noise(kLength, 3, 1); }, Expect::NoRecords},
    {"full_scale_noise", [] { return noise(kLength, 3, 32768); }, Expect::SomeRecords},
    {"clipped_tones", [] { return tones(kLength, {{37.3, 90000.0}, {211.0, 60000.0}}); }, Expect::SomeRecords},
    {"dc_offset_under_stream", [] {
         std::vector<int16_t> s = lcgStream(kLength);
         for (int16_t& v : s) v = static_cast<int16_t>(std::clamp(v + 20000, -32768, 32767));
         return s;
     }, Expect::SomeRecords},
};

std::vector<std::vector<int32_t>> cutPlans() {
    std::vector<int32_t> singles(3000, 1);  // one sample at a time across the first frames
    singles.push_back(4096);
    std::vector<int32_t> onset(16890 / 7, 7);  // small blocks across the first records
    onset.push_back(1);
    return {{511, 513}, {2047, 2048, 2049}, singles, onset, {255, 1, 9000}};
}

class ExtremeSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ExtremeSignalTest, YieldsWhatTheRulesSayHoweverCut) {
    const SignalCase& c = GetParam();
    const std::vector<int16_t> stream = c.make();
    const std::vector<Record> whole = oneBlockRecords(stream);
    for (const std::vector<int32_t>& plan : cutPlans()) {
        Handle handle = makeHandle();
        const std::vector<CallOutcome> calls = feedInBlocks(handle.get(), stream, plan);
        EXPECT_EQ(firstProblem(calls), "");
        EXPECT_EQ(distinctRecords(calls), whole) << "plan of " << plan.size() << " sizes, first " << plan[0];
    }

    std::map<uint16_t, std::set<uint32_t>> byFrame;
    for (const Record& r : whole) byFrame[r.frame].insert(r.hash);
    switch (c.expect) {
    case Expect::NoRecords: EXPECT_TRUE(whole.empty()) << describe(whole); break;
    case Expect::SomeRecords: EXPECT_FALSE(whole.empty()); break;
    case Expect::SameEveryFrame: {
        // Anchors 0 .. last with 29 frames of look-ahead in the first grid.
        const size_t lastAnchor = (kLength - 2048) / 512 - 29;
        ASSERT_EQ(byFrame.size(), lastAnchor + 1);
        for (const auto& [frame, hashes] : byFrame) {
            EXPECT_EQ(hashes, byFrame.begin()->second) << "frame " << frame;
        }
        EXPECT_FALSE(byFrame.begin()->second.empty());
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ExtremeSignalTest, ::testing::ValuesIn(kSignals),
                         [](const auto& info) { return std::string(info.param.name); });

// A click of windowed value v at the centre of frame F has a flat spectrum:
// every bin of that row is exactly v (the transform of a value at sample
// 1024 uses only exact twiddles), a power of v^2 / 2^30 in every cell. The
// floor 0.0001 lies between 327^2 and 328^2 in those units. A second,
// loud click 8 frames later (outside every neighbourhood of the first)
// gives the targets.
struct ClickCase {
    int32_t windowed;  // value of the first click after the window
    bool peaks;        // whether its row is all peaks
};
void PrintTo(const ClickCase& c, std::ostream* os) { *os << c.windowed << (c.peaks ? " peaks" : " no peaks"); }

class FloorClickTest : public ::testing::TestWithParam<ClickCase> {};

TEST_P(FloorClickTest, RowIsAllPeaksExactlyAboveTheFloor) {
    constexpr uint16_t kFrame = 10;
    constexpr int kDelta = 8;
    std::vector<int16_t> stream(512 * 50, 0);
    // The centre weight is just below 1, so a sample s windows to s - 1.
    stream[512 * kFrame + 1024] = static_cast<int16_t>(GetParam().windowed + 1);
    stream[512 * (kFrame + kDelta) + 1024] = 10001;

    std::set<Record> expected;
    if (GetParam().peaks) {
        // Every target candidate has the same power, so the first two in
        // collection order win: the lowest bins of the reach, not the own.
        for (int anchor = 20; anchor <= 511; ++anchor) {
            int target = std::max(anchor - 75, 20);
            for (int taken = 0; taken < 2; ++target) {
                if (target == anchor) continue;
                expected.insert({kFrame, static_cast<uint32_t>(anchor * 8160 + target * 32 + kDelta + 2400)});
                ++taken;
            }
        }
    }
    std::set<Record> atFrame;
    for (const Record& r : oneBlockRecords(stream)) {
        if (r.frame == kFrame) atFrame.insert(r);
    }
    EXPECT_EQ(atFrame.size(), expected.size());
    EXPECT_TRUE(atFrame == expected);

    // Cut through the clicks: the same records.
    const int32_t plan[] = {512 * kFrame + 1000, 30, 1, 2047};
    Handle handle = makeHandle();
    const std::vector<CallOutcome> calls = feedInBlocks(handle.get(), stream, plan);
    EXPECT_EQ(firstProblem(calls), "");
    EXPECT_EQ(distinctRecords(calls), oneBlockRecords(stream));
}

INSTANTIATE_TEST_SUITE_P(Table, FloorClickTest, ::testing::Values(ClickCase{327, false}, ClickCase{328, true}, ClickCase{2000, true}),
                         [](const auto& info) { return "windowed_" + std::to_string(info.param.windowed); });

}  // namespace
}  // namespace sonmark_probe
