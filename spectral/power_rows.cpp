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

PowerSpectrogram::PowerSpectrogram(KernelSet kernel) : kernel_(kernel) {}

PowerSpectrogram::OwnTransformer& PowerSpectrogram::own() {
    if (!own_) own_ = std::make_unique<OwnTransformer>(kernel_);
    return *own_;
}

int64_t PowerSpectrogram::queueChannelRows(const int16_t* samples, int64_t count, std::span<ChannelPowers* const> even,
                                           std::span<ChannelPowers* const> odd, FrameTransformer& transformer) {
    assert(static_cast<int64_t>(even.size()) >= framesCompletedBy(count));
    assert(static_cast<int64_t>(odd.size()) >= framesCompletedBy(count));
    const int64_t pending = pendingSampleCount_;
    const int64_t total = pending + count;
    const int64_t frames = framesCompletedBy(count);
    int16_t* head = joinedHeads_[static_cast<size_t>(joinedHead_)].data();
    if (frames == 0) {
        // Nothing completes a frame: the block joins the carry.
        std::copy_n(samples, count, head + pending);
        pendingSampleCount_ = static_cast<int32_t>(total);
        return 0;
    }

    // The joined stream is the carried samples followed by the block. Frames
    // that lie wholly in the block are read in place; those that start in
    // the carry read from the carry followed by the block's first samples,
    // which also holds every sample of the next carry that comes from the
    // old one.
    const int64_t headCount = std::min(total, pending + kFrameLength - 1);
    if (pending > 0) std::copy_n(samples, headCount - pending, head + pending);

    for (int64_t f = 0; f < frames; ++f) {
        const int64_t start = f * kHopLength;
        const int16_t* frame = start < pending ? head + start : samples + (start - pending);
        if (transformer.full()) transformer.run();
        transformer.add({frame, even[static_cast<size_t>(f)]->data(), odd[static_cast<size_t>(f)]->data()});
    }

    // The carry starts at the first sample of the next frame; it goes to the
    // front of the other joined head.
    const int64_t consumed = frames * kHopLength;
    const int64_t leftover = total - consumed;
    const int16_t* from = consumed < pending ? head + consumed : samples + (consumed - pending);
    joinedHead_ ^= 1;
    std::copy_n(from, leftover, joinedHeads_[static_cast<size_t>(joinedHead_)].data());
    pendingSampleCount_ = static_cast<int32_t>(leftover);
    return frames;
}

int64_t PowerSpectrogram::computeChannelRows(const int16_t* samples, int64_t count, std::span<ChannelPowers* const> even,
                                             std::span<ChannelPowers* const> odd) {
    FrameTransformer& transformer = own().transformer;
    const int64_t frames = queueChannelRows(samples, count, even, odd, transformer);
    transformer.run();
    return frames;
}

int64_t PowerSpectrogram::computePowerRows(const int16_t* samples, int64_t count, std::span<PowerRow> rows) {
    assert(static_cast<int64_t>(rows.size()) >= framesCompletedBy(count));
    OwnTransformer& own = this->own();
    std::array<ChannelPowers*, 16> even, odd;
    for (size_t f = 0; f < even.size(); ++f) {
        even[f] = &own.even[f];
        odd[f] = &own.odd[f];
    }
    // Pieces of 16 hops complete at most 16 frames (fewer than 2048 are carried).
    constexpr int64_t kPieceSamples = 16 * kHopLength;
    int64_t done = 0;
    do {
        const int64_t piece = std::min(count, kPieceSamples);
        const int64_t frames = queueChannelRows(samples, piece, even, odd, own.transformer);
        own.transformer.run();
        for (int64_t f = 0; f < frames; ++f) {
            PowerRow& row = rows[static_cast<size_t>(done + f)];
            for (int i = 0; i < kBinCount / 2; ++i) {
                row[2 * i] = own.even[static_cast<size_t>(f)][i];
                row[2 * i + 1] = own.odd[static_cast<size_t>(f)][i];
            }
        }
        done += frames;
        samples += piece;
        count -= piece;
    } while (count > 0);
    return done;
}

}  // namespace sonmark
