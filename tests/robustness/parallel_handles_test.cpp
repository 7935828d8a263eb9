// Eight threads, each with its own handle, at the same time: every thread
// gets exactly the records that the same session gives when run alone.
// scripts/tsan.sh runs this under ThreadSanitizer.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "stream_session.h"
#include "test_signals.h"

namespace sonmark_probe {
namespace {

constexpr int kThreads = 8;

struct Session {
    std::vector<int16_t> first;
    std::vector<int16_t> second;
    std::vector<int32_t> plan;
};

// Different content and cuts per thread, with an InitSonmarker between two
// streams, so the threads are never in step.
Session sessionFor(int t) {
    Session s;
    s.first = t % 2 == 0 ? lcgStream(40000 + 1000 * static_cast<size_t>(t))
                         : noise(40000 + 1000 * static_cast<size_t>(t), static_cast<uint32_t>(t), 4000 * t);
    s.second = tones(30000, {{20.0 + t, 3000.0}, {75.5 + 3 * t, 5000.0}});
    s.plan = {100 * t + 1, 511, 1024 + 512 * t, 4096 + 7 * t};
    return s;
}

std::vector<std::vector<Record>> play(const Session& s, std::latch* start) {
    Handle handle = makeHandle();
    if (start != nullptr) start->arrive_and_wait();
    std::vector<CallOutcome> calls = feedInBlocks(handle.get(), s.first, s.plan);
    InitSonmarker(handle.get());
    std::vector<CallOutcome> more = feedInBlocks(handle.get(), s.second, s.plan);
    calls.insert(calls.end(), more.begin(), more.end());
    EXPECT_EQ(firstProblem(calls), "");
    return recordsPerCall(calls);
}

TEST(ParallelHandles, EightThreadsGiveTheSerialRecords) {
    std::vector<Session> sessions;
    std::vector<std::vector<std::vector<Record>>> serial;
    for (int t = 0; t < kThreads; ++t) {
        sessions.push_back(sessionFor(t));
        serial.push_back(play(sessions.back(), nullptr));
        ASSERT_FALSE(serial.back().empty());
    }

    std::vector<std::vector<std::vector<Record>>> parallel(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { parallel[t] = play(sessions[t], &start); });
    }
    for (std::thread& th : threads) th.join();

    size_t records = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(parallel[t], serial[t]) << "thread " << t;
        for (const auto& call : serial[t]) records += call.size();
    }
    EXPECT_GT(records, 1000u);
}

}  // namespace
}  // namespace sonmark_probe
