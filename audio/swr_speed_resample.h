// undoSpeedChange (speed_resample.h) with FFmpeg's resampler; part of the
// resampling module.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mono_converter.h"

namespace sonmark::audio {

std::vector<int16_t> swrUndoSpeedChange(std::span<const int16_t> samples, int rate, double speed);

// StreamingSpeedUndo's resampler (mono in, mono out).
std::unique_ptr<MonoConverter> makeSwrSpeedUndo(int rate, double speed);

}  // namespace sonmark::audio
