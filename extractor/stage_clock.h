// Optional per-stage time accounting for benchmarks, in processor time (so
// that a busy machine does not inflate it). An extractor without a clock
// (the default, and always in the library) only tests one pointer per
// stage, so the accounting costs nothing measurable when it is off.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>

namespace sonmark {

enum class Stage : int {
    kSpectrum,   // windowing, FFT, powers
    kPeaks,      // channel split and peak picking
    kPairing,    // pairing and forming fingerprints
    kMerge,      // ordering, de-duplication, packing
    kCount
};

struct StageClock {
    std::array<double, static_cast<int>(Stage::kCount)> seconds{};
};

// Adds the lifetime of the scope to one stage of a clock (if there is one).
class StageTimer {
public:
    StageTimer(StageClock* clock, Stage stage) : clock_(clock), stage_(stage) {
        if (clock_ != nullptr) start_ = std::clock();
    }
    ~StageTimer() {
        if (clock_ == nullptr) return;
        clock_->seconds[static_cast<int>(stage_)] += static_cast<double>(std::clock() - start_) / CLOCKS_PER_SEC;
    }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    StageClock* clock_;
    Stage stage_;
    std::clock_t start_ = 0;
};

}  // namespace sonmark
