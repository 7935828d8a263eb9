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

// Wall time for n threads, each feeding the whole of audio through its own
// handle in 4096-sample blocks, all started together.
double runThreads(std::span<const int16_t> audio, int n) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < n; ++k) {
        threads.emplace_back([&] {
            Sonmarker* handle = CreateSonmarker();
            std::vector<unsigned char> output;
            RecordDigest digest;
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            feedInBlocks(handle, audio, 4096, output, digest);
            DestroySonmarker(handle);
        });
    }
    while (ready.load() < n) std::this_thread::yield();
    const double t0 = wallSeconds();
    go.store(true);
    for (std::thread& t : threads) t.join();
    return wallSeconds() - t0;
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

    std::printf("4. Thread scaling (one handle per thread, %.0f s of audio each, wall time; %d cores online)\n",
                audioSeconds, cores);
    const double single = audioSeconds / runThreads(part, 1);
    for (int n : counts) {
        const double total = n == 1 ? single : n * audioSeconds / runThreads(part, n);
        std::printf("   %2d threads: %10.1f audio s per s   %6.2f x one thread  (%.2f x N)\n", n, total,
                    total / single, total / single / n);
    }
}

}  // namespace sonmark::bench
