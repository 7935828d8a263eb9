// undoSpeedChange (speed_resample.h) with FFmpeg's resampler; part of the
// resampling module.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonmark::audio {

std::vector<int16_t> swrUndoSpeedChange(std::span<const int16_t> samples, int rate, double speed);

}  // namespace sonmark::audio
