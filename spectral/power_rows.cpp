#include "power_rows.h"

#include <algorithm>
#include <cassert>

namespace sonmark {

void computePowers(std::span<const FixedComplex, kFftPoints> bins, PowerRow& row) {
    for (int k = 0; k < kBinCount; ++k) {
        const double re = bins[k].re;
        const double im = bins[k].im;
        row[k] = (re * re + im * im) * 9.313225746154785e-10;  // 2^-30
    }
}

PowerSpectrogram::PowerSpectrogram(KernelSet kernel)
    : kernels_(transformKernels(kernel)), plan_(&FftPlan::get()), window_(makeAnalysisWindow()) {}

template <class Sink>
int64_t PowerSpectrogram::transformFrames(const int16_t* samples, int64_t count, Sink&& sink) {
    const int64_t pending = pendingSampleCount_;
    const int64_t total = pending + count;
    const int64_t frames = framesCompletedBy(count);
    if (frames == 0) {
        // Nothing completes a frame: the block joins the carry.
        std::copy_n(samples, count, pendingSamples_.data() + pending);
        pendingSampleCount_ = static_cast<int32_t>(total);
        return 0;
    }

    // The joined stream is the carried samples followed by the block. Frames
    // that lie wholly in the block are read in place; those that start in
    // the carry read from one copy of the carry and the block's first
    // samples, which also holds every sample of the next carry that comes
    // from the old one.
    const int64_t headCount = std::min(total, pending + kFrameLength - 1);
    if (pending > 0) {
        std::copy_n(pendingSamples_.data(), pending, joinedHead_.data());
        std::copy_n(samples, headCount - pending, joinedHead_.data() + pending);
    }

    for (int64_t f = 0; f < frames; ++f) {
        const int64_t start = f * kHopLength;
        const int16_t* frame = start < pending ? joinedHead_.data() + start : samples + (start - pending);
        // A frame is real: the window writes no imaginary parts, and the
        // first stage takes them as zero.
        kernels_.realWindow(frame, window_.data(), re_.data());
        kernels_.realInputStages(*plan_, re_.data(), im_.data());
        sink(f);
    }

    // The carry starts at the first sample of the next frame.
    const int64_t consumed = frames * kHopLength;
    const int64_t leftover = total - consumed;
    const int16_t* from = consumed < pending ? joinedHead_.data() + consumed : samples + (consumed - pending);
    std::copy_n(from, leftover, pendingSamples_.data());
    pendingSampleCount_ = static_cast<int32_t>(leftover);
    return frames;
}

int64_t PowerSpectrogram::computeChannelRows(const int16_t* samples, int64_t count, std::span<ChannelPowers* const> even,
                                             std::span<ChannelPowers* const> odd) {
    assert(static_cast<int64_t>(even.size()) >= framesCompletedBy(count));
    assert(static_cast<int64_t>(odd.size()) >= framesCompletedBy(count));
    return transformFrames(samples, count, [&](int64_t f) {
        kernels_.powers(re_.data(), im_.data(), even[f]->data(), odd[f]->data());
    });
}

int64_t PowerSpectrogram::computePowerRows(const int16_t* samples, int64_t count, std::span<PowerRow> rows) {
    assert(static_cast<int64_t>(rows.size()) >= framesCompletedBy(count));
    return transformFrames(samples, count, [&](int64_t f) {
        ChannelPowers even, odd;
        kernels_.powers(re_.data(), im_.data(), even.data(), odd.data());
        for (int i = 0; i < kBinCount / 2; ++i) {
            rows[f][2 * i] = even[i];
            rows[f][2 * i + 1] = odd[i];
        }
    });
}

}  // namespace sonmark
