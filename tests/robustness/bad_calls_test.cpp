// Calls that break the rules: each is refused or does nothing, exactly as the
// header says, reads no sample, writes no record and leaves the stream as if
// the call had not been made.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "stream_session.h"
#include "test_signals.h"

namespace sonmark_probe {
namespace {

constexpr int32_t kMaxCount = std::numeric_limits<int32_t>::max();
constexpr int32_t kMinCount = std::numeric_limits<int32_t>::min();

// Samples that fault when read: a refused call must never touch them.
class UnreadableSamples {
public:
    UnreadableSamples() {
        page_ = mmap(nullptr, kBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    ~UnreadableSamples() { munmap(page_, kBytes); }
    const int16_t* data() const { return page_ == MAP_FAILED ? nullptr : static_cast<const int16_t*>(page_); }

private:
    static constexpr size_t kBytes = 1 << 16;
    void* page_;
};

enum class Samples { Unreadable, Null };
enum class Output { Buffer, Null };

struct BadCall {
    const char* name;
    bool nullHandle;
    Samples samples;
    int32_t count;
    Output output;
    int32_t capacity;
    bool nullOutputBytes;
    int32_t expectedBytes;  // *outputBytes after the call (ignored when it is NULL)
};
// By name: gtest's default dump of the raw bytes would read the padding.
void PrintTo(const BadCall& c, std::ostream* os) { *os << c.name; }

// capacity 0 or negative: nothing happens and *outputBytes keeps its value;
// otherwise a bad argument writes 0. A null handle always writes 0.
const BadCall kBadCalls[] = {
    {"negative_count", false, Samples::Unreadable, -1, Output::Buffer, 6000, false, 0},
    {"most_negative_count", false, Samples::Unreadable, kMinCount, Output::Buffer, 6000, false, 0},
    {"null_samples_count_1", false, Samples::Null, 1, Output::Buffer, 6000, false, 0},
    {"null_samples_count_4096", false, Samples::Null, 4096, Output::Buffer, 6000, false, 0},
    {"null_samples_largest_count", false, Samples::Null, kMaxCount, Output::Buffer, kMaxCount, false, 0},
    {"null_output_capacity_6", false, Samples::Unreadable, 4096, Output::Null, 6, false, 0},
    {"null_output_largest_capacity", false, Samples::Unreadable, 4096, Output::Null, kMaxCount, false, 0},
    {"null_handle", true, Samples::Unreadable, 4096, Output::Buffer, 6000, false, 0},
    {"null_handle_capacity_0", true, Samples::Unreadable, 4096, Output::Buffer, 0, false, 0},
    {"null_handle_and_samples", true, Samples::Null, 4096, Output::Buffer, 6000, false, 0},
    {"null_output_bytes", false, Samples::Unreadable, 4096, Output::Buffer, 6000, true, 0},
    {"capacity_0", false, Samples::Unreadable, 4096, Output::Buffer, 0, false, 0},
    {"capacity_minus_1", false, Samples::Unreadable, 4096, Output::Buffer, -1, false, -1},
    {"capacity_most_negative", false, Samples::Unreadable, 4096, Output::Buffer, kMinCount, false, kMinCount},
    {"capacity_0_largest_count", false, Samples::Unreadable, kMaxCount, Output::Buffer, 0, false, 0},
    {"capacity_minus_1_negative_count", false, Samples::Unreadable, -5, Output::Buffer, -1, false, -1},
    {"capacity_0_null_samples", false, Samples::Null, 4096, Output::Buffer, 0, false, 0},
    {"capacity_minus_1_null_output", false, Samples::Unreadable, 4096, Output::Null, -1, false, -1},
    // Not bad at all: an empty block may come with no samples.
    {"null_samples_count_0", false, Samples::Null, 0, Output::Buffer, 6000, false, 0},
    {"empty_block", false, Samples::Unreadable, 0, Output::Buffer, 6000, false, 0},
};

// Where in a session the bad call is made.
struct Moment {
    const char* name;
    int32_t previousStream;  // samples of an earlier stream, then InitSonmarker (0: none)
    size_t blocksBefore;     // blocks of the stream already fed
};
void PrintTo(const Moment& m, std::ostream* os) { *os << m.name; }

const Moment kMoments[] = {
    {"fresh_handle", 0, 0},
    {"inside_second_grid_skip", 0, 1},  // after a first block of 100 samples
    {"before_first_records", 0, 4},
    {"records_flowing", 0, 6},
    {"after_init", 10000, 0},
    {"after_init_mid_stream", 10000, 6},
};

const int32_t kPlan[] = {100, 4000, 4000, 4000, 4000, 4000, 4000, 4000, 3900};

struct Session {
    int32_t badBytes = 0;
    bool outputTouched = false;
    std::vector<CallOutcome> calls;
};

Session runSession(const Moment& moment, const BadCall* bad, const UnreadableSamples& unreadable) {
    const std::vector<int16_t> stream = lcgStream(32000);
    const std::vector<int16_t> previous = noise(static_cast<size_t>(moment.previousStream), 9, 3000);
    Session session;
    Handle handle = makeHandle();
    if (!previous.empty()) {
        feedInBlocks(handle.get(), previous, {});
        InitSonmarker(handle.get());
    }
    size_t at = 0;
    for (size_t b = 0; b <= std::size(kPlan); ++b) {
        if (b == moment.blocksBefore && bad != nullptr) {
            // Small on purpose: no call of the table may write a record.
            unsigned char output[64];
            std::memset(output, 0xA5, sizeof output);
            int32_t bytes = bad->capacity;
            ComputeSonmarks(bad->nullHandle ? nullptr : handle.get(),
                            bad->samples == Samples::Null ? nullptr : unreadable.data(), bad->count,
                            bad->output == Output::Null ? nullptr : output, bad->nullOutputBytes ? nullptr : &bytes);
            session.badBytes = bytes;
            session.outputTouched = std::any_of(std::begin(output), std::end(output), [](unsigned char c) { return c != 0xA5; });
        }
        if (b == std::size(kPlan)) break;
        session.calls.push_back(checkedCompute(handle.get(), stream.data() + at, kPlan[b], fullCapacity(kPlan[b])));
        at += static_cast<size_t>(kPlan[b]);
    }
    return session;
}

class BadCallTest : public ::testing::TestWithParam<std::tuple<BadCall, Moment>> {};

TEST_P(BadCallTest, IsRefusedAndChangesNothing) {
    const auto& [bad, moment] = GetParam();
    const UnreadableSamples unreadable;
    ASSERT_NE(unreadable.data(), nullptr);
    const Session clean = runSession(moment, nullptr, unreadable);
    const Session withBadCall = runSession(moment, &bad, unreadable);

    if (!bad.nullOutputBytes) {
        EXPECT_EQ(withBadCall.badBytes, bad.expectedBytes);
    }
    EXPECT_FALSE(withBadCall.outputTouched);
    EXPECT_EQ(firstProblem(withBadCall.calls), "");
    // Every other call of the session writes exactly what it writes without
    // the bad call: nothing consumed, nothing lost, no state changed.
    EXPECT_EQ(recordsPerCall(withBadCall.calls), recordsPerCall(clean.calls));
    EXPECT_FALSE(distinctRecords(clean.calls).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BadCallTest, ::testing::Combine(::testing::ValuesIn(kBadCalls), ::testing::ValuesIn(kMoments)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "__" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace sonmark_probe
