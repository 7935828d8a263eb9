// Optional per-stage time accounting for benchmarks. An extractor without a
// clock (the default, and always in the library) only tests one pointer per
// stage, so the accounting costs nothing measurable when it is off.
// The stages of a 4096-sample call take a microsecond or less each, so the
// clock is the monotonic one, read without a system call in some 20 ns and
// to the nanosecond; the processor-time clock is a system call that took
// more time than the merge it timed, and counts in whole microseconds.
// Wall time includes what other processes take of the core: the reader
// scales the stages by the run's processor time over its wall time.
#pragma once

#include <array>
#include <cstdint>
#include <chrono>

namespace sonmark {

enum class Stage : int {
    kSpectrum,   // windowing, FFT, powers
    kPeaks,      // channel split and peak picking
    kPairing,    // pairing and forming fingerprints
    kMerge,      // ordering, de-duplication, packing
    kCount
};

struct StageClock {
    std::array<double, static_cast<int>(Stage::kCount)> seconds{};  // wall time
};

// Adds the lifetime of the scope to one stage of a clock (if there is one).
class StageTimer {
public:
    StageTimer(StageClock* clock, Stage stage) : clock_(clock), stage_(stage) {
        if (clock_ != nullptr) start_ = std::chrono::steady_clock::now();
    }
    ~StageTimer() {
        if (clock_ == nullptr) return;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
        clock_->seconds[static_cast<int>(stage_)] += elapsed.count();
    }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    StageClock* clock_;
    Stage stage_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace sonmark
