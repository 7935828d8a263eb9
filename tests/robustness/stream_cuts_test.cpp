// Where a stream starts and restarts: first blocks of any size, and
// InitSonmarker at every stage of a stream.
#include <gtest/gtest.h>

#include <numeric>

#include "stream_session.h"
#include "test_signals.h"

namespace sonmark_probe {
namespace {

// No record can be complete before frame 29 of the first grid.
constexpr size_t kFirstRecordSamples = 16896;

struct FirstBlockCase {
    const char* name;
    std::vector<int32_t> plan;  // the last size repeats
};
void PrintTo(const FirstBlockCase& c, std::ostream* os) { *os << c.name; }

const FirstBlockCase kFirstBlocks[] = {
    {"first_0", {0, 4096}},
    {"first_0_twice_then_1", {0, 0, 1, 4096}},
    {"first_1", {1, 4096}},
    {"first_1_then_1_at_a_time", {1, 1}},
    {"first_255", {255, 4096}},
    {"first_255_then_1", {255, 1, 4096}},
    {"first_256", {256, 4096}},
    {"first_257", {257, 4096}},
    {"first_100_then_100", {100, 100, 100, 4096}},
    {"first_511", {511, 513}},
    {"first_2047", {2047, 1, 2048}},
    {"one_block", {}},
};

class FirstBlockTest : public ::testing::TestWithParam<FirstBlockCase> {};

TEST_P(FirstBlockTest, YieldsTheRecordsOfOneBlock) {
    const std::vector<int16_t> stream = lcgStream(30000);
    Handle handle = makeHandle();
    const std::vector<CallOutcome> calls = feedInBlocks(handle.get(), stream, GetParam().plan);
    EXPECT_EQ(firstProblem(calls), "");
    EXPECT_EQ(distinctRecords(calls), oneBlockRecords(stream));

    size_t fed = 0;
    const std::vector<int32_t>& plan = GetParam().plan;
    for (size_t b = 0; b < calls.size(); ++b) {
        fed += plan.empty() ? stream.size() : static_cast<size_t>(plan[std::min(b, plan.size() - 1)]);
        if (fed < kFirstRecordSamples) {
            EXPECT_TRUE(calls[b].records.empty()) << "call " << b;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FirstBlockTest, ::testing::ValuesIn(kFirstBlocks),
                         [](const auto& info) { return std::string(info.param.name); });

// InitSonmarker after every block of a first stream (cut so that every
// stage is met: skip pending, history filling, peak rows carried, records
// flowing), then a second stream: it must yield what a fresh handle yields,
// call by call.
TEST(InitAnywhere, NextStreamIsAsOnAFreshHandle) {
    const std::vector<int16_t> first = lcgStream(30000);
    const std::vector<int16_t> second = noise(24000, 5, 6000);
    const int32_t secondPlan[] = {300, 3000};
    Handle fresh = makeHandle();
    const auto expected = recordsPerCall(feedInBlocks(fresh.get(), second, secondPlan));
    ASSERT_FALSE(distinctRecords(feedInBlocks(makeHandle().get(), second, secondPlan)).empty());

    // Samples of the first stream fed before InitSonmarker: every first-block
    // edge, then every 700 samples, so that each frame count up to 57 occurs
    // with a different carry.
    std::vector<size_t> points = {0, 1, 255, 256, 257, 2047, 2048};
    for (size_t p = 700; p <= first.size(); p += 700) points.push_back(p);

    for (size_t point : points) {
        Handle handle = makeHandle();
        const int32_t firstPlan[] = {255, 1, 700};
        feedInBlocks(handle.get(), std::span(first).first(point), firstPlan);
        InitSonmarker(handle.get());
        const std::vector<CallOutcome> calls = feedInBlocks(handle.get(), second, secondPlan);
        EXPECT_EQ(firstProblem(calls), "") << "after " << point;
        EXPECT_EQ(recordsPerCall(calls), expected) << "InitSonmarker after " << point << " samples";
    }
}

TEST(InitAnywhere, RepeatedAndEarlyInitsChangeNothing) {
    const std::vector<int16_t> stream = lcgStream(24000);
    const int32_t plan[] = {3000, 7000, 5000, 9000};
    Handle fresh = makeHandle();
    const auto expected = recordsPerCall(feedInBlocks(fresh.get(), stream, plan));

    Handle handle = makeHandle();
    InitSonmarker(handle.get());
    InitSonmarker(handle.get());
    CallOutcome none = checkedCompute(handle.get(), stream.data(), 3000, 0);  // capacity 0: not consumed
    EXPECT_EQ(none.problem, "");
    InitSonmarker(handle.get());
    EXPECT_EQ(recordsPerCall(feedInBlocks(handle.get(), stream, plan)), expected);
    InitSonmarker(nullptr);  // does nothing
    DestroySonmarker(nullptr);
}

}  // namespace
}  // namespace sonmark_probe
