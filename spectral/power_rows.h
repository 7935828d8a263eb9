// Streaming power spectrogram: frames of 2048 samples at a hop of 512,
// carried across blocks of any size.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <memory>

#include "analysis_window.h"
#include "fft_kernels.h"
#include "fixed_fft.h"
#include "frame_transformer.h"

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

    // The same, with the frames queued on transformer rather than computed:
    // their rows are written by its next run(), which must come before this
    // spectrogram is called again (the frames may lie in its own copy of the
    // carry). A full queue is run first.
    int64_t queueChannelRows(const int16_t* samples, int64_t count, std::span<ChannelPowers* const> even,
                             std::span<ChannelPowers* const> odd, FrameTransformer& transformer);

    int32_t pendingSampleCount() const { return pendingSampleCount_; }

private:
    // A transformer of its own, and rows for computePowerRows, made on first
    // use: the extractor queues on a shared transformer and needs neither.
    struct OwnTransformer {
        explicit OwnTransformer(KernelSet kernel) : transformer(kernel) {}
        FrameTransformer transformer;
        std::array<ChannelPowers, 16> even, odd;
    };
    OwnTransformer& own();

    KernelSet kernel_;
    int32_t pendingSampleCount_ = 0;  // 0..2047 between calls
    // The carry, then the block's first samples: two in turn, so that each
    // call writes the next carry to the front of the other while the frames
    // it queued may still read this one (until the transformer has run).
    std::array<std::array<int16_t, 2 * kFrameLength>, 2> joinedHeads_{};
    int32_t joinedHead_ = 0;  // which holds the carry
    std::unique_ptr<OwnTransformer> own_;
};

}  // namespace sonmark
