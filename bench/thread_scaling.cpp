#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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

// n threads, each feeding the whole of audio through its own handle in
// 4096-sample blocks, all started together.
ThreadRun runThreads(std::span<const int16_t> audio, int n) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<double> cpu(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        threads.emplace_back([&, k] {
            Sonmarker* handle = CreateSonmarker();
            std::vector<unsigned char> output;
            RecordDigest digest;
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            const double t0 = threadCpuSeconds();
            feedInBlocks(handle, audio, 4096, output, digest);
            cpu[static_cast<size_t>(k)] = threadCpuSeconds() - t0;
            DestroySonmarker(handle);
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
    std::printf("   total audio s per wall s, relative to one thread; and audio s per CPU s of each thread,\n"
                "   relative to one thread (below 1 only when threads slow each other down on the processor)\n");
    const ThreadRun one = runThreads(part, 1);
    const double single = audioSeconds / one.wallSeconds;
    const double singleCpu = audioSeconds / one.cpuSeconds;
    for (int n : counts) {
        const ThreadRun run = n == 1 ? one : runThreads(part, n);
        const double total = n * audioSeconds / run.wallSeconds;
        const double perCpu = n * audioSeconds / run.cpuSeconds;
        std::printf("   %2d threads: %10.1f audio s per s  %6.2f x one thread  (%.2f x N);  per CPU s %.2f x\n", n,
                    total, total / single, total / single / n, perCpu / singleCpu);
    }
}

}  // namespace sonmark::bench
