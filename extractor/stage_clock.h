// Optional per-stage time accounting for benchmarks. An extractor without a
// clock (the default, and always in the library) only tests one pointer per
// stage, so the accounting costs nothing measurable when it is off.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace sonmark {

enum class Stage : int {
    kSpectrum,   // windowing, FFT, powers
    kPeaks,      // channel split and peak picking
    kPairing,    // pairing and forming fingerprints
    kMerge,      // ordering, de-duplication, packing
    kCount
};

struct StageClock {
    std::array<int64_t, static_cast<int>(Stage::kCount)> nanoseconds{};
};

// Adds the lifetime of the scope to one stage of a clock (if there is one).
class StageTimer {
public:
    StageTimer(StageClock* clock, Stage stage) : clock_(clock), stage_(stage) {
        if (clock_ != nullptr) start_ = std::chrono::steady_clock::now();
    }
    ~StageTimer() {
        if (clock_ == nullptr) return;
        const auto elapsed = std::chrono::steady_clock::now() - start_;
        clock_->nanoseconds[static_cast<int>(stage_)] +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    StageClock* clock_;
    Stage stage_;
    std::chrono::steady_clock::time_point start_{};
};

}  // namespace sonmark
