// Streaming power spectrogram: frames of 2048 samples at a hop of 512,
// carried across blocks of any size.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "analysis_window.h"
#include "fft_kernels.h"
#include "fixed_fft.h"

namespace sonmark {

inline constexpr int kBinCount = 1024;  // bins 0..1023 of the 2048-point transform

using PowerRow = std::array<double, kBinCount>;
// One of the two interleaved halves of a row: entry i is bin 2i + c.
using ChannelPowers = std::array<double, kBinCount / 2>;

// power[k] = (re^2 + im^2) / 2^30. Components stay below 2^26 in magnitude,
// so the squares, their sum and the scaling are all exact in double.
void computePowers(std::span<const FixedComplex, kFftPoints> bins, PowerRow& row);

class PowerSpectrogram {
public:
    explicit PowerSpectrogram(KernelSet kernel = bestKernelSet());

    // Start of a stream: nothing carried.
    void reset() { pendingSampleCount_ = 0; }

    // Number of frames that feeding count more samples completes.
    int64_t framesCompletedBy(int64_t count) const {
        const int64_t total = pendingSampleCount_ + count;
        return total < kFrameLength ? 0 : (total - kFrameLength) / kHopLength + 1;
    }

    // Consumes count >= 0 samples and writes one row per completed frame to
    // rows, which must hold framesCompletedBy(count) rows. Returns that count.
    // Samples that do not complete a frame are carried into the next call.
    int64_t computePowerRows(const int16_t* samples, int64_t count, std::span<PowerRow> rows);

    // The same, with each frame written as its two bin channels: *even[f]
    // gets bins 0, 2, 4, ... and *odd[f] bins 1, 3, 5, ... of frame f.
    int64_t computeChannelRows(const int16_t* samples, int64_t count, std::span<ChannelPowers* const> even,
                               std::span<ChannelPowers* const> odd);

    int32_t pendingSampleCount() const { return pendingSampleCount_; }

private:
    // Transforms every frame that the samples complete, calls sink(f) after
    // frame f, and updates the carry.
    template <class Sink>
    int64_t transformFrames(const int16_t* samples, int64_t count, Sink&& sink);

    TransformKernels kernels_;
    const FftPlan* plan_;
    AnalysisWindow window_;
    std::array<int16_t, kFrameLength> pendingSamples_{};
    int32_t pendingSampleCount_ = 0;  // 0..2047 between calls
    std::array<int16_t, 2 * kFrameLength> joinedHead_{};  // the carry, then the block's first samples
    alignas(32) std::array<int32_t, kFftPoints> re_{};
    alignas(32) std::array<int32_t, kFftPoints> im_{};
};

}  // namespace sonmark
