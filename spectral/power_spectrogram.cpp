#include "spectral/power_spectrogram.h"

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

PowerSpectrogram::PowerSpectrogram() : window_(makeAnalysisWindow()) {}

int64_t PowerSpectrogram::computePowerRows(const int16_t* samples, int64_t count,
                                           std::span<PowerRow> rows) {
    const int64_t pending = pendingSampleCount_;
    const int64_t total = pending + count;
    const int64_t frames = framesCompletedBy(count);
    assert(static_cast<int64_t>(rows.size()) >= frames);

    // The joined stream is the carried samples followed by the block; read
    // it in place rather than copying the block.
    auto copyJoined = [&](int64_t from, int64_t length, int16_t* to) {
        if (from < pending) {
            const int64_t head = std::min(length, pending - from);
            std::copy_n(pendingSamples_.data() + from, head, to);
            std::copy_n(samples, length - head, to + head);
        } else {
            std::copy_n(samples + (from - pending), length, to);
        }
    };

    for (int64_t f = 0; f < frames; ++f) {
        copyJoined(f * kHopLength, kFrameLength, frameSamples_.data());
        applyWindow(frameSamples_, window_, frameBins_);
        fft_.transform(frameBins_);
        computePowers(frameBins_, rows[f]);
    }

    // The carry starts at the first sample of the next frame (or holds
    // everything when no frame was completed).
    const int64_t consumed = frames * kHopLength;
    const int64_t leftover = total - consumed;
    std::array<int16_t, kFrameLength> carry;
    copyJoined(consumed, leftover, carry.data());
    std::copy_n(carry.data(), leftover, pendingSamples_.data());
    pendingSampleCount_ = static_cast<int32_t>(leftover);
    return frames;
}

}  // namespace sonmark
