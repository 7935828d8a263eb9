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

}  // namespace sonmark::audio
