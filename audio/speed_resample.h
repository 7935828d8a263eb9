// Undoes a speed change of decoded samples: samples of a clip played at
// `speed` times the reference speed, resampled so that they play at the
// reference speed again at the same rate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonmark::audio {

// rate: the samples' rate. The output has about speed * input.size()
// samples; the factor actually applied is round(rate * speed) / rate.
std::vector<int16_t> undoSpeedChange(std::span<const int16_t> samples, int rate, double speed);

}  // namespace sonmark::audio
