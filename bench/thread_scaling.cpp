#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
#include "bench/round_ratios.h"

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

// The same with the vector units busy: eight chains of 32 x 32 -> 64 bit
// multiplies and adds in AVX2 registers, each fed by the next, the
// transform's own mix. Where
// two of the machine's processors share one core's vector units, this loop
// slows down with threads as the fingerprinting does, and the register loop
// above does not.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void vectorLoop(uint64_t iterations) {
    __m256i a[8];
    for (int k = 0; k < 8; ++k) a[k] = _mm256_set1_epi64x(k + 1);
    const __m256i m = _mm256_set1_epi32(0x3FFFFFFF);
    for (uint64_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) a[k] = _mm256_add_epi64(_mm256_mul_epi32(a[k], m), a[(k + 1) % 8]);
    }
    __m256i sum = a[0];
    for (int k = 1; k < 8; ++k) sum = _mm256_xor_si256(sum, a[k]);
    volatile long long sink = _mm256_extract_epi64(sum, 0);
    (void)sink;
}
bool hasVectorLoop() { return __builtin_cpu_supports("avx2"); }
#else
void vectorLoop(uint64_t) {}
bool hasVectorLoop() { return false; }
#endif

struct VectorLoop {
    uint64_t iterations;
    int prepare() const { return 0; }
    void run(int&) const { vectorLoop(iterations); }
};

// A loop sized to take about as long as seconds on one thread.
template <class Loop>
Loop sizedLoop(double seconds) {
    Loop loop{1u << 22};
    const double took = runThreads(1, loop).wallSeconds;
    loop.iterations = static_cast<uint64_t>(static_cast<double>(loop.iterations) * seconds / took);
    return loop;
}

// n threads of work, set against one thread run just before and just after
// them: the machine's speed drifts between runs.
struct AgainstOne {
    ThreadRun run;
    ThreadRun one;  // the mean of the runs before and after
    // Wall-time scaling: 1 when n threads take as long as one.
    double scaling() const { return one.wallSeconds / run.wallSeconds; }
};
template <class Work>
AgainstOne againstOneThread(const Work& work, int n) {
    const ThreadRun before = runThreads(1, work);
    const ThreadRun run = runThreads(n, work);
    const ThreadRun after = runThreads(1, work);
    return {run, {0.5 * (before.wallSeconds + after.wallSeconds), 0.5 * (before.cpuSeconds + after.cpuSeconds)}};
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
    std::printf("   total audio s per wall s, relative to one thread; audio s per CPU s of each thread,\n"
                "   relative to one thread (below 1 only when threads slow each other down on the processor);\n"
                "   and how N threads of a loop in registers scale on this machine, the most it allows\n"
                "   (the vector loop: the same with the vector multipliers busy)\n");
    const Fingerprinting fingerprinting{part};
    const ThreadRun one = runThreads(1, fingerprinting);
    const RegisterLoop loop = sizedLoop<RegisterLoop>(one.wallSeconds);
    const bool withVectorLoop = hasVectorLoop();
    const VectorLoop vectors = withVectorLoop ? sizedLoop<VectorLoop>(one.wallSeconds) : VectorLoop{0};
    // The machine's speed drifts between runs, so each run of N threads is
    // set against one thread run just before and just after it, and the
    // rounds' median is printed (the row of 1 thread: the method's spread).
    constexpr int kRounds = 5;
    std::printf("   (median of %d rounds, each against one thread run just before and after it)\n", kRounds);
    for (int n : counts) {
        RoundRatios scaling, perCpuScaling, registerScaling, vectorScaling;
        double total = 0.0;
        for (int round = 0; round < kRounds; ++round) {
            const AgainstOne f = againstOneThread(fingerprinting, n);
            total += n * audioSeconds / f.run.wallSeconds / kRounds;
            scaling.add(f.scaling());
            perCpuScaling.add(n * f.one.cpuSeconds / f.run.cpuSeconds);
            registerScaling.add(againstOneThread(loop, n).scaling());
            if (withVectorLoop) vectorScaling.add(againstOneThread(vectors, n).scaling());
        }
        std::printf("   %2d threads: %10.1f audio s per s  %6.2f x one thread  (%.2f x N);  per CPU s %.2f x;"
                    "  register loop %.2f x N",
                    n, total, scaling.medianValue() * n, scaling.medianValue(), perCpuScaling.medianValue(),
                    registerScaling.medianValue());
        if (withVectorLoop) std::printf(", vector loop %.2f x N", vectorScaling.medianValue());
        std::printf("\n");
    }
}

}  // namespace sonmark::bench
