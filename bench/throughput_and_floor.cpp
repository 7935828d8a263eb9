/*
 * Measures CPU time per second of audio for the library, for a replica timed stage by stage, and
 * for the transforms alone, then prints the first two relative to the third. Library and replica
 * must yield equal record digests, or the function throws before printing anything. A second
 * library handle then takes the whole stream in one call, with its output buffer sized from the
 * first run's record count.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "api/sonmark.h"
#include "bench/api_runs.h"
#include "bench/cpu_clock.h"
#include "bench/figures.h"
#include "bench/stage_breakdown.h"

namespace sonmark::bench {

namespace {
constexpr int32_t kBlock = 4096;
// The stream is measured in chunks, each run through the library, the
// instrumented replica and the floor in turn, so that a change in machine
// load falls on all three alike.
constexpr int64_t kChunkSamples = int64_t{kBlock} * 120;  // about one minute
}  // namespace

ThroughputFigures printThroughputAndFloor(std::span<const int16_t> audio) {
    const double audioSeconds = static_cast<double>(audio.size()) / kLibraryRate;

    Sonmarker* handle = CreateSonmarker();
    InstrumentedHandle instrumented;
    FftFloor floor(audio);
    std::vector<unsigned char> output;
    RecordDigest libraryDigest, instrumentedDigest;
    double libraryCpu = 0.0, instrumentedCpu = 0.0, instrumentedWall = 0.0;

    // Both handles and the floor keep their state from chunk to chunk, so each sees one continuous
    // stream.
    for (size_t at = 0; at < audio.size(); at += kChunkSamples) {
        const size_t length = std::min<size_t>(kChunkSamples, audio.size() - at);
        const auto chunk = audio.subspan(at, length);
        double t0 = threadCpuSeconds();
        feedInBlocks(handle, chunk, kBlock, output, libraryDigest);
        libraryCpu += threadCpuSeconds() - t0;
        t0 = threadCpuSeconds();
        // The wall interval lies inside the CPU interval and spans the same call; their ratio
        // later converts stage times to CPU time.
        const auto wallStart = std::chrono::steady_clock::now();
        instrumented.feedInBlocks(chunk, kBlock, instrumentedDigest);
        instrumentedWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        instrumentedCpu += threadCpuSeconds() - t0;
        // Takes the absolute end of the stream so far, not the chunk's length.
        floor.runUpTo(static_cast<int64_t>(at + length));
    }
    DestroySonmarker(handle);
    if (!(libraryDigest == instrumentedDigest)) throw std::runtime_error("instrumented run differs from the library");

    // One single block: the whole stream in one call.
    const int64_t recordBytes = libraryDigest.records * 6;
    // Room for the records of the block run plus one more, which also keeps the buffer non-empty
    // when there are none.
    std::vector<unsigned char> all(static_cast<size_t>(recordBytes) + 6);
    handle = CreateSonmarker();
    auto bytes = static_cast<int32_t>(all.size());
    const double t0 = threadCpuSeconds();
    ComputeSonmarks(handle, audio.data(), static_cast<int32_t>(audio.size()), all.data(), &bytes);
    const double singleCpu = threadCpuSeconds() - t0;
    DestroySonmarker(handle);

    const double floorSeconds = floor.seconds();
    std::printf("1. Throughput (audio seconds per CPU second, 8000 samples/s, %.0f s of audio)\n", audioSeconds);
    std::printf("   blocks of 4096 samples      %10.1f\n", audioSeconds / libraryCpu);
    // Rates are inverse to times, so the ratio is block time over single time: 2.0 s against 1.6 s
    // gives 1.250.
    std::printf("   one single block            %10.1f   (%.3f x the 4096-sample rate; %lld vs %lld records)\n",
                audioSeconds / singleCpu, libraryCpu / singleCpu, static_cast<long long>(bytes / 6),
                static_cast<long long>(libraryDigest.records));
    std::printf("2. Floor: the two FFTs per hop alone (%lld transforms, same code, same frames)\n",
                static_cast<long long>(floor.transforms()));
    std::printf("   floor                       %10.1f audio s per CPU s   (%.2f us per transform)\n",
                audioSeconds / floorSeconds, floorSeconds * 1e6 / static_cast<double>(floor.transforms()));
    std::printf("   pipeline / floor            %10.3f   (target <= 1.5)\n", libraryCpu / floorSeconds);
    // Indexed by stage number below, so the names must follow the order of Stage, one for each
    // value before kCount.
    const char* names[] = {"window, FFT, powers of both channels", "peak picking", "pairing (incl. forming fingerprints)",
                           "merge and packing"};
    std::printf("   per stage, instrumented replica (records identical; x floor):\n");
    // The stage clock runs on wall time; what other processes took of the
    // core is taken out in proportion.
    const double cpuPerWall = instrumentedWall > 0.0 ? instrumentedCpu / instrumentedWall : 1.0;
    double stageSum = 0.0;
    for (int s = 0; s < static_cast<int>(Stage::kCount); ++s) {
        const double seconds = instrumented.clock().seconds[s] * cpuPerWall;
        stageSum += seconds;
        std::printf("     %-38s %7.3f\n", names[s], seconds / floorSeconds);
    }
    // What the total has beyond the sum is time the replica spent outside its timed stages.
    std::printf("     %-38s %7.3f   (instrumented total CPU %.3f x floor)\n", "sum of stages", stageSum / floorSeconds,
                instrumentedCpu / floorSeconds);
    return {recordBytes};
}

}  // namespace sonmark::bench
