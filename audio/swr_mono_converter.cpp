/*
 * Turns interleaved 16-bit frames into mono 16-bit samples at another rate through one
 * libswresample context. The constructor sets the rates, an equal-weight downmix and a float
 * internal format, all of which must be in place before swr_init(). Converting and draining share
 * one private step that collects float output in a reused buffer and appends it as int16. The
 * context holds filter state between calls, so blocks must arrive in stream order, with the drain
 * after the last one.
 */
#include "swr_mono_converter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <stdexcept>
#include <string>

#include "sample_conversion.h"

namespace sonmark::audio {
namespace {

// swr_free() wants the address of a pointer, which it sets to null; the by-value parameter
// provides one.
struct ResamplerFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// The settings are those of FfmpegAudioSource::makeResampler for the frames
// FFmpeg's pcm_s16le decoder makes of a WAV file: packed S16, a layout of
// unspecified order with the file's channel count.
class SwrMonoConverter final : public MonoConverter {
public:
    SwrMonoConverter(int inputRate, int channels, int outputRate) : channels_(channels) {
        SwrContext* swr = nullptr;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        AVChannelLayout in{};
        in.order = AV_CHANNEL_ORDER_UNSPEC;
        in.nb_channels = channels;
        int r = swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, outputRate, &in, AV_SAMPLE_FMT_S16, inputRate,
                                    0, nullptr);
        if (r < 0) throw std::runtime_error("cannot set up the resampler");
        // Owned from here on, so a throw further down still frees the context.
        resampler_.reset(swr);
        // A matrix of one row, for the one output channel: stereo gets {0.5, 0.5}, and weights
        // that sum to 1 keep the mix within full scale.
        const std::vector<double> weights(static_cast<size_t>(channels), 1.0 / channels);
        r = swr_set_matrix(swr, weights.data(), channels);
        if (r >= 0) r = av_opt_set_sample_fmt(swr, "internal_sample_fmt", AV_SAMPLE_FMT_FLTP, 0);
        if (r >= 0) r = swr_init(swr);
        if (r < 0) throw std::runtime_error("cannot set up the resampler");
    }

    void convert(std::span<const int16_t> frames, std::vector<int16_t>& out) override {
        // The resampler counts samples per channel, not values: 4096 stereo values are 2048
        // frames.
        const int count = static_cast<int>(frames.size() / static_cast<size_t>(channels_));
        const auto* input = reinterpret_cast<const uint8_t*>(frames.data());
        // swr_get_out_samples() gives an upper bound that includes samples still buffered; the
        // real count comes from swr_convert().
        resample(&input, count, swr_get_out_samples(resampler_.get(), count), out);
    }

    void drain(std::vector<int16_t>& out) override {
        // A null input with count 0 is how libswresample is told to flush its buffered tail.
        resample(nullptr, 0, swr_get_out_samples(resampler_.get(), 0), out);
    }

private:
    void resample(const uint8_t** input, int inputCount, int capacity, std::vector<int16_t>& out) {
        if (capacity <= 0) return;
        converted_.resize(static_cast<size_t>(capacity));
        auto* dst = reinterpret_cast<uint8_t*>(converted_.data());
        const int made = swr_convert(resampler_.get(), &dst, capacity, input, inputCount);
        if (made < 0) throw std::runtime_error("cannot resample");
        out.reserve(out.size() + static_cast<size_t>(made));
        for (int k = 0; k < made; ++k) out.push_back(floatToInt16(converted_[static_cast<size_t>(k)]));
    }

    int channels_;
    std::unique_ptr<SwrContext, ResamplerFreer> resampler_;
    std::vector<float> converted_;
};

}  // namespace

std::unique_ptr<MonoConverter> makeSwrMonoConverter(int inputRate, int channels, int outputRate) {
    return std::make_unique<SwrMonoConverter>(inputRate, channels, outputRate);
}

}  // namespace sonmark::audio
