#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "api/sonmark.h"
#include "bench/api_runs.h"
#include "bench/cpu_clock.h"
#include "bench/figures.h"

namespace sonmark::bench {

namespace {

struct ThreadRun {
    double wallSeconds = 0.0;
    double cpuSeconds = 0.0;  // summed over the threads
};

// n threads, each running work(), all started together.
template <class Work>
ThreadRun runThreads(int n, const Work& work) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<double> cpu(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        threads.emplace_back([&, k] {
            auto prepared = work.prepare();
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            const double t0 = threadCpuSeconds();
            work.run(prepared);
            cpu[static_cast<size_t>(k)] = threadCpuSeconds() - t0;
        });
    }
    while (ready.load() < n) std::this_thread::yield();
    const double t0 = wallSeconds();
    go.store(true);
    for (std::thread& t : threads) t.join();
    ThreadRun run{wallSeconds() - t0, 0.0};
    for (const double c : cpu) run.cpuSeconds += c;
    return run;
}

// The whole of audio through a handle of its own, in 4096-sample blocks.
struct Fingerprinting {
    std::span<const int16_t> audio;
    struct Handle {
        std::unique_ptr<Sonmarker, void (*)(Sonmarker*)> handle{CreateSonmarker(), DestroySonmarker};
        std::vector<unsigned char> output;
        RecordDigest digest;
    };
    std::unique_ptr<Handle> prepare() const { return std::make_unique<Handle>(); }
    void run(std::unique_ptr<Handle>& h) const { feedInBlocks(h->handle.get(), audio, 4096, h->output, h->digest); }
};

// A loop in registers only, touching no memory: how the machine itself
// scales with threads (shared cores, clock limits, other people's jobs).
struct RegisterLoop {
    uint64_t iterations;
    int prepare() const { return 0; }
    void run(int&) const {
        uint64_t x = 88172645463325252u;
        for (uint64_t i = 0; i < iterations; ++i) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        volatile uint64_t sink = x;
        (void)sink;
    }
};

}  // namespace

void printThreadScaling(std::span<const int16_t> audio, double minutesPerThread) {
    const auto length = std::min<size_t>(audio.size(), static_cast<size_t>(minutesPerThread * 60.0 * kLibraryRate));
    const auto part = audio.first(length);
    const double audioSeconds = static_cast<double>(length) / kLibraryRate;
    const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<int> counts = {1, 2, 4, cores};
    counts.erase(std::remove_if(counts.begin(), counts.end(), [&](int n) { return n > cores; }), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

    std::printf("4. Thread scaling (one handle per thread, %.0f s of audio each; %d cores online)\n", audioSeconds,
                cores);
    std::printf("   total audio s per wall s, relative to one thread; audio s per CPU s of each thread,\n"
                "   relative to one thread (below 1 only when threads slow each other down on the processor);\n"
                "   and how N threads of a loop in registers scale on this machine, the most it allows\n");
    const Fingerprinting fingerprinting{part};
    const ThreadRun one = runThreads(1, fingerprinting);
    const double single = audioSeconds / one.wallSeconds;
    const double singleCpu = audioSeconds / one.cpuSeconds;
    // The register loop, sized to take about as long as one thread's audio.
    RegisterLoop loop{1u << 24};
    const double loopSeconds = runThreads(1, loop).wallSeconds;
    loop.iterations = static_cast<uint64_t>(static_cast<double>(loop.iterations) * one.wallSeconds / loopSeconds);
    const double loopSingle = 1.0 / runThreads(1, loop).wallSeconds;
    for (int n : counts) {
        const ThreadRun run = n == 1 ? one : runThreads(n, fingerprinting);
        const double total = n * audioSeconds / run.wallSeconds;
        const double perCpu = n * audioSeconds / run.cpuSeconds;
        const double loopScaling = n / runThreads(n, loop).wallSeconds / loopSingle;
        std::printf("   %2d threads: %10.1f audio s per s  %6.2f x one thread  (%.2f x N);  per CPU s %.2f x;"
                    "  register loop %.2f x N\n",
                    n, total, total / single, total / single / n, perCpu / singleCpu, loopScaling / n);
    }
}

}  // namespace sonmark::bench
