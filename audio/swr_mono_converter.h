// MonoConverter with FFmpeg's resampler; part of the resampling module.
#pragma once

#include <memory>

#include "mono_converter.h"

namespace sonmark::audio {

// Throws std::runtime_error when the resampler cannot be set up.
std::unique_ptr<MonoConverter> makeSwrMonoConverter(int inputRate, int channels, int outputRate);

}  // namespace sonmark::audio
