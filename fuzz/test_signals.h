// Synthetic sample streams that stress the pipeline: noise, tones, extreme
// levels and exactly periodic signals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonmark_probe {

// A rich, reproducible test stream: LCG noise, two saw-tooth ramps and a
// burst every 3001 samples, clipped to 16 bits.
std::vector<int16_t> lcgStream(size_t count);

// Uniform noise in [-amplitude, amplitude] from a seeded generator.
std::vector<int16_t> noise(size_t count, uint32_t seed, int32_t amplitude);

struct Tone {
    double period;     // samples per cycle
    double amplitude;  // peak value
};
// Sum of sinusoids, rounded and clipped to 16 bits.
std::vector<int16_t> tones(size_t count, const std::vector<Tone>& parts);

// Full-scale square wave: `period` samples, first half -32768, second 32767.
std::vector<int16_t> squareWave(size_t count, int period);

// -32768, 32767, -32768, ...
std::vector<int16_t> alternatingExtremes(size_t count);

// A constant value.
std::vector<int16_t> constant(size_t count, int16_t value);

}  // namespace sonmark_probe
