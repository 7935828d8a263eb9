// Out of memory at every allocation a short session makes: no exception
// leaves the library, CreateSonmarker returns NULL, a failing
// ComputeSonmarks writes 0 bytes and restarts the stream, and the handle
// then works exactly like a fresh one. A handle reserves its room when it is
// made, so ordinary calls allocate nothing; the session ends with one block
// whose records outgrow that room, the one way a call can still allocate.
#include <gtest/gtest.h>

#include <optional>

#include "failing_allocator.h"
#include "stream_session.h"
#include "test_signals.h"

namespace sonmark_probe {
namespace {

namespace fa = failing_allocator;

// The last block: a 512-sample pattern repeated, whose every frame is full
// of peaks, long enough for more fingerprints than a handle reserves.
constexpr int32_t kOutgrowingBlock = 512 * 6000;
const int32_t kPlan[] = {3000, 7000, 5000, 9000, 4096, 4096, 300, kOutgrowingBlock};
const int32_t kSecondPlan[] = {6000, 6000, 6000, 6000};

struct RawCall {
    int32_t bytes = 0;
    std::vector<Record> records;
    bool threw = false;
};

// One call with only the library's allocations counted. The buffer exists
// before counting starts; decoding happens after it stops.
RawCall countedCall(Sonmarker* handle, const int16_t* samples, int32_t count) {
    static std::vector<unsigned char> buffer(static_cast<size_t>(fullCapacity(kOutgrowingBlock)));
    RawCall call;
    call.bytes = fullCapacity(count);
    fa::resume();
    try {
        ComputeSonmarks(handle, samples, count, buffer.data(), &call.bytes);
    } catch (...) {
        call.threw = true;
    }
    fa::pause();
    for (int32_t k = 0; k + SONMARK_RECORD_BYTES <= call.bytes; k += SONMARK_RECORD_BYTES) {
        call.records.push_back({SonmarkRecordFrame(&buffer[k]), SonmarkRecordHash(&buffer[k])});
    }
    return call;
}

Sonmarker* countedCreate(bool& threw) {
    fa::resume();
    Sonmarker* handle = nullptr;
    try {
        handle = CreateSonmarker();
    } catch (...) {
        threw = true;
    }
    fa::pause();
    return handle;
}

struct Streams {
    std::vector<int16_t> first = lcgStream(32492);
    std::vector<int16_t> second = noise(24000, 11, 5000);
    std::vector<size_t> starts;  // where each block of kPlan begins
    Streams() {
        const std::vector<int16_t> pattern = noise(512, 5, 6000);
        for (int32_t k = 0; k < kOutgrowingBlock; ++k) first.push_back(pattern[static_cast<size_t>(k) % 512]);
        size_t at = 0;
        for (int32_t n : kPlan) {
            starts.push_back(at);
            at += static_cast<size_t>(n);
        }
    }
};

// Per-call records of a fresh handle fed blocks `from`.. of kPlan.
std::vector<std::vector<Record>> freshFrom(const Streams& s, size_t from) {
    Handle handle = makeHandle();
    std::vector<std::vector<Record>> out;
    for (size_t b = from; b < std::size(kPlan); ++b) {
        out.push_back(checkedCompute(handle.get(), s.first.data() + s.starts[b], kPlan[b], fullCapacity(kPlan[b])).records);
    }
    return out;
}

std::vector<std::vector<Record>> freshSecond(const Streams& s) {
    Handle handle = makeHandle();
    return recordsPerCall(feedInBlocks(handle.get(), s.second, kSecondPlan));
}

// The second stream on `handle` after InitSonmarker, not counted.
std::vector<std::vector<Record>> secondAfterInit(Sonmarker* handle, const Streams& s) {
    InitSonmarker(handle);
    return recordsPerCall(feedInBlocks(handle, s.second, kSecondPlan));
}

class AllocationFailureTest : public ::testing::Test {
protected:
    void TearDown() override { fa::disarm(); }
    Streams streams;
};

// The session that every failure point interrupts: create, feed the first
// stream in kPlan's blocks. Returns the number of allocations it makes.
int64_t countAllocations(const Streams& s, int64_t* inCreate) {
    // Tables built once per process (the transform's plan) come first, so
    // that the N-th allocation is the same one in every session counted.
    { const Handle warm = makeHandle(); }
    fa::arm(0);
    fa::pause();
    bool threw = false;
    Handle handle(countedCreate(threw));
    *inCreate = fa::allocationsSinceArm();
    for (size_t b = 0; b < std::size(kPlan); ++b) countedCall(handle.get(), s.first.data() + s.starts[b], kPlan[b]);
    const int64_t total = fa::allocationsSinceArm();
    fa::disarm();
    return total;
}

TEST_F(AllocationFailureTest, EveryAllocationOfAShortSessionFailsCleanly) {
    int64_t inCreate = 0;
    const int64_t total = countAllocations(streams, &inCreate);
    // Guards the harness itself: the replacement must reach inside the library.
    ASSERT_GT(inCreate, 0) << "the replaced operator new is not used by the library";
    ASSERT_GT(total, inCreate);
    const auto cleanSecond = freshSecond(streams);
    const auto cleanFirst = freshFrom(streams, 0);

    int64_t createFailures = 0, callFailures = 0, nothrowFailures = 0;
    for (int64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total) + " fails");
        fa::arm(n);
        fa::pause();
        bool threw = false;
        Handle handle(countedCreate(threw));
        EXPECT_FALSE(threw) << "exception left CreateSonmarker";
        if (!handle) {
            EXPECT_TRUE(fa::failedThrowing());
            fa::disarm();
            Handle retry = makeHandle();
            EXPECT_NE(retry, nullptr);
            ++createFailures;
            continue;
        }
        EXPECT_FALSE(fa::failedThrowing()) << "CreateSonmarker swallowed a failure and returned a handle";

        std::optional<size_t> failedCall;
        for (size_t b = 0; b < std::size(kPlan); ++b) {
            const bool nothrowBefore = fa::failedNothrow();
            const RawCall call = countedCall(handle.get(), streams.first.data() + streams.starts[b], kPlan[b]);
            EXPECT_FALSE(call.threw) << "exception left ComputeSonmarks in call " << b;
            if (fa::failedThrowing()) {
                EXPECT_EQ(call.bytes, 0) << "call " << b;
                failedCall = b;
                break;
            }
            if (fa::failedNothrow() && !nothrowBefore) ++nothrowFailures;
            // A call that met no failure, or one it could do without, writes
            // what it always writes.
            EXPECT_EQ(call.records, cleanFirst[b]) << "call " << b;
        }
        fa::disarm();
        if (failedCall) {
            ++callFailures;
            // The failed call restarted the stream: the next block is frame 0.
            const auto expected = freshFrom(streams, *failedCall + 1);
            for (size_t b = *failedCall + 1, k = 0; b < std::size(kPlan); ++b, ++k) {
                const CallOutcome call = checkedCompute(handle.get(), streams.first.data() + streams.starts[b], kPlan[b],
                                                        fullCapacity(kPlan[b]));
                EXPECT_EQ(call.problem, "");
                EXPECT_EQ(call.records, expected[k]) << "call " << b << " after the failure in call " << *failedCall;
            }
        }
        EXPECT_EQ(secondAfterInit(handle.get(), streams), cleanSecond);
    }
    // Every point is a failure somewhere; the figures go to the log.
    EXPECT_EQ(createFailures + callFailures + nothrowFailures, total);
    std::printf("allocation points injected: %lld (%lld in CreateSonmarker, %lld in ComputeSonmarks, %lld nothrow)\n",
                static_cast<long long>(total), static_cast<long long>(createFailures),
                static_cast<long long>(callFailures), static_cast<long long>(nothrowFailures));
}

TEST_F(AllocationFailureTest, MemoryThatStaysExhaustedFailsEveryCallCleanly) {
    int64_t inCreate = 0;
    const int64_t total = countAllocations(streams, &inCreate);
    const auto cleanSecond = freshSecond(streams);
    for (int64_t n = inCreate + 1; n <= total; ++n) {
        SCOPED_TRACE("allocations from " + std::to_string(n) + " on fail");
        fa::arm(n, true);
        fa::pause();
        bool threw = false;
        Handle handle(countedCreate(threw));
        ASSERT_NE(handle, nullptr);
        bool failing = false;
        for (size_t b = 0; b < std::size(kPlan); ++b) {
            const RawCall call = countedCall(handle.get(), streams.first.data() + streams.starts[b], kPlan[b]);
            EXPECT_FALSE(call.threw);
            failing = failing || fa::failedThrowing();
            if (failing) {
                EXPECT_EQ(call.bytes, 0) << "call " << b;
            }
        }
        fa::disarm();
        EXPECT_EQ(secondAfterInit(handle.get(), streams), cleanSecond);
    }
}

}  // namespace
}  // namespace sonmark_probe
