#include "swr_speed_resample.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <memory>
#include <new>
#include <stdexcept>

namespace sonmark::audio {
namespace {

struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

}  // namespace

std::vector<int16_t> swrUndoSpeedChange(std::span<const int16_t> samples, int rate, double speed) {
    const int outRate = static_cast<int>(std::lround(rate * speed));
    if (outRate == rate || samples.empty()) return {samples.begin(), samples.end()};
    // Playing n samples taken at `rate` as if they were at rate / speed is
    // the speed change; taking them at rate * speed undoes it.
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, outRate, &mono, AV_SAMPLE_FMT_S16, rate, 0,
                            nullptr) < 0 ||
        !raw)
        throw std::bad_alloc();
    std::unique_ptr<SwrContext, SwrFree> swr(raw);
    if (swr_init(swr.get()) < 0) throw std::runtime_error("cannot set up the resampler");

    std::vector<int16_t> out(static_cast<size_t>(swr_get_out_samples(swr.get(), static_cast<int>(samples.size()))) +
                             64);
    const auto* in = reinterpret_cast<const uint8_t*>(samples.data());
    auto* dst = reinterpret_cast<uint8_t*>(out.data());
    int made = swr_convert(swr.get(), &dst, static_cast<int>(out.size()), &in, static_cast<int>(samples.size()));
    if (made < 0) throw std::runtime_error("resampling failed");
    size_t total = static_cast<size_t>(made);
    // What the filter still holds.
    const int rest = swr_get_out_samples(swr.get(), 0);
    if (rest > 0) {
        out.resize(total + static_cast<size_t>(rest));
        dst = reinterpret_cast<uint8_t*>(out.data() + total);
        made = swr_convert(swr.get(), &dst, rest, nullptr, 0);
        if (made > 0) total += static_cast<size_t>(made);
    }
    out.resize(total);
    return out;
}

namespace {

// A speed change undone on consecutive blocks: the filter keeps its state,
// so the blocks' outputs join into what swrUndoSpeedChange gives the whole.
class SwrSpeedUndo final : public MonoConverter {
public:
    SwrSpeedUndo(int rate, int outRate) {
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* raw = nullptr;
        if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, outRate, &mono, AV_SAMPLE_FMT_S16, rate, 0,
                                nullptr) < 0 ||
            !raw)
            throw std::bad_alloc();
        swr_.reset(raw);
        if (swr_init(raw) < 0) throw std::runtime_error("cannot set up the resampler");
    }

    void convert(std::span<const int16_t> block, std::vector<int16_t>& out) override {
        const auto* in = reinterpret_cast<const uint8_t*>(block.data());
        run(&in, static_cast<int>(block.size()), out);
    }

    void drain(std::vector<int16_t>& out) override { run(nullptr, 0, out); }

private:
    void run(const uint8_t** in, int count, std::vector<int16_t>& out) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(swr_get_out_samples(swr_.get(), count)) + 64);
        auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
        const int made = swr_convert(swr_.get(), &dst, static_cast<int>(out.size() - at), in, count);
        if (made < 0) throw std::runtime_error("resampling failed");
        out.resize(at + static_cast<size_t>(made));
    }

    std::unique_ptr<SwrContext, SwrFree> swr_;
};

}  // namespace

std::unique_ptr<MonoConverter> makeSwrSpeedUndo(int rate, double speed) {
    return std::make_unique<SwrSpeedUndo>(rate, static_cast<int>(std::lround(rate * speed)));
}

}  // namespace sonmark::audio
