/*
 * Loads the resampling module on first use and forwards speed changes to its function table, so
 * callers need not link the resampler themselves. StreamingSpeedUndo asks for a resampler only
 * when the speed changes the rounded rate.
 */
#include "index/module_loader.h"
#include "resample_module.h"
#include "speed_resample.h"

#include <cmath>

namespace sonmark::audio {

const ResampleModule& resampleModule() {
    // A static's initialisation runs once, also between threads; a failure
    // leaves it to the next call.
    static const ResampleModule* module = reinterpret_cast<decltype(&sonmark_resample_module)>(
        index::loadModuleEntry("sonmark-resample.so", "sonmark_resample_module", "resampling (FFmpeg)"))();
    return *module;
}

std::vector<int16_t> undoSpeedChange(std::span<const int16_t> samples, int rate, double speed) {
    return resampleModule().undoSpeedChange(samples, rate, speed);
}

StreamingSpeedUndo::StreamingSpeedUndo(int rate, double speed) {
    // At rate 8000, speed 1.00005 gives 8000.4, which rounds to 8000: no resampler is made and
    // feed appends blocks unchanged. Speed 1.01 gives 8080 and needs one.
    if (std::lround(rate * speed) != rate) resampler_ = resampleModule().makeSpeedUndo(rate, speed);
}

StreamingSpeedUndo::~StreamingSpeedUndo() = default;

void StreamingSpeedUndo::feed(std::span<const int16_t> block, std::vector<int16_t>& out) {
    if (resampler_)
        resampler_->convert(block, out);
    else
        out.insert(out.end(), block.begin(), block.end());
}

}  // namespace sonmark::audio
