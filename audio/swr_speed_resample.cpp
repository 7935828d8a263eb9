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

// A speed change undone on consecutive blocks: the filter keeps its state,
// so the blocks' outputs join into what one block of the whole gives.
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

std::vector<int16_t> swrUndoSpeedChange(std::span<const int16_t> samples, int rate, double speed) {
    const int outRate = static_cast<int>(std::lround(rate * speed));
    if (outRate == rate || samples.empty()) return {samples.begin(), samples.end()};
    // Playing n samples taken at `rate` as if they were at rate / speed is
    // the speed change; taking them at rate * speed undoes it.
    SwrSpeedUndo undo(rate, outRate);
    std::vector<int16_t> out;
    undo.convert(samples, out);
    undo.drain(out);  // what the filter still holds
    return out;
}

std::unique_ptr<MonoConverter> makeSwrSpeedUndo(int rate, double speed) {
    return std::make_unique<SwrSpeedUndo>(rate, static_cast<int>(std::lround(rate * speed)));
}

}  // namespace sonmark::audio
