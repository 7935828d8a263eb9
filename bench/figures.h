// The sections of the benchmark report. Each prints its figures as ratios of
// quantities measured side by side in the same run.
#pragma once

#include <cstdint>
#include <span>

#include "bench/bench_options.h"

namespace sonmark::bench {

struct ThroughputFigures {
    int64_t recordBytes = 0;  // output of the whole stream in 4096-sample blocks
};

// 1 and 2: throughput for 4096-sample blocks and one single block, the FFT
// floor, pipeline / floor and the per-stage breakdown.
ThroughputFigures printThroughputAndFloor(std::span<const int16_t> audio);

// 3: peak resident memory of child runs (one single block, 4096-sample blocks).
void printPeakMemory(const BenchOptions& options, int64_t recordBytes);

// 4: N threads with one handle each.
void printThreadScaling(std::span<const int16_t> audio, double minutesPerThread);

// Heap allocations of CreateSonmarker and of calls with blocks up to 64 KB.
void printSteadyStateAllocations(std::span<const int16_t> audio);

// fpcalc on the same audio at its own rate, both as child processes.
void printFpcalcComparison(const BenchOptions& options);

// This build's library against the baseline's (or a copy of itself), both
// loaded into this process and taking turns on one core; 1 when their
// records differ.
int runAbComparison(const BenchOptions& options);

// Child-process entry points (argv after the mode word).
int runMemoryChild(const BenchOptions& options, bool singleBlock, int64_t capacity);
int runFileChild(const char* path);

}  // namespace sonmark::bench
