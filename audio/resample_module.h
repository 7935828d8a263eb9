// FFmpeg's resampler alone as a module (sonmark-resample.so): libswresample
// and libavutil, a fifth of the libraries that decoding loads, for WAV files
// read without FFmpeg's decoders and for the speed search.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mono_converter.h"

namespace sonmark::audio {

struct ResampleModule {
    std::unique_ptr<MonoConverter> (*makeMonoConverter)(int inputRate, int channels, int outputRate);
    std::vector<int16_t> (*undoSpeedChange)(std::span<const int16_t> samples, int rate, double speed);
    std::unique_ptr<MonoConverter> (*makeSpeedUndo)(int rate, double speed);
};

// Loads the module on the first call. Throws index::ModuleLoadError.
const ResampleModule& resampleModule();

}  // namespace sonmark::audio

// The module's one exported function.
extern "C" const sonmark::audio::ResampleModule* sonmark_resample_module();
