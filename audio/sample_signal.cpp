#include "sample_signal.h"

#include <algorithm>
#include <array>

namespace sonmark::audio {
namespace {

// A triangle wave of full scale +-32767 from a 32-bit phase.
int32_t triangle(uint32_t phase) {
    const auto u = static_cast<int32_t>(phase >> 16);  // 0..65535
    return u < 32768 ? 2 * u - 32768 : 2 * (65535 - u) - 32767;
}

uint32_t phaseStep(uint64_t milliHertz, int rate) {
    return static_cast<uint32_t>((milliHertz << 32) / (static_cast<uint64_t>(rate) * 1000));
}

// A note sequence played in a loop: one note per step, a linear attack and
// release of 1/16 step so that note changes do not click.
struct Voice {
    const int* notes;  // Hz
    size_t noteCount;
    size_t stepSamples;
    int32_t amplitude;
    uint32_t phase = 0;

    int32_t next(size_t i, int rate) {
        const size_t inStep = i % stepSamples;
        const int hz = notes[(i / stepSamples) % noteCount];
        phase += phaseStep(static_cast<uint64_t>(hz) * 1000, rate);
        const size_t ramp = stepSamples / 16;
        const size_t edge = std::min(inStep, stepSamples - 1 - inStep);
        const int64_t gain = edge >= ramp ? 1024 : static_cast<int64_t>(edge * 1024 / ramp);
        return static_cast<int32_t>(triangle(phase) * amplitude / 32768 * gain / 1024);
    }
};

constexpr std::array kMelody{523, 659, 784, 659, 880, 784, 659, 587, 494, 587, 698, 880, 1047, 988, 784, 659};
constexpr std::array kBass{131, 196, 220, 175};

}  // namespace

std::vector<int16_t> makeSampleSignal(int rate, size_t sampleCount) {
    const auto quarter = static_cast<size_t>(rate) / 4;
    Voice melody{kMelody.data(), kMelody.size(), quarter, 9000};
    Voice bass{kBass.data(), kBass.size(), 4 * quarter, 7000};
    // The chirp rises from 300 Hz to 3000 Hz in two seconds, then starts over.
    const size_t sweep = 2 * static_cast<size_t>(rate);
    uint32_t chirpPhase = 0;

    std::vector<int16_t> samples(sampleCount);
    for (size_t i = 0; i < sampleCount; ++i) {
        const uint64_t milliHertz = 300'000 + 2'700'000 * (i % sweep) / sweep;
        chirpPhase += phaseStep(milliHertz, rate);
        const int32_t chirp = triangle(chirpPhase) * 4000 / 32768;
        const int32_t mix = melody.next(i, rate) + bass.next(i, rate) + chirp;
        samples[i] = static_cast<int16_t>(std::clamp(mix, -32768, 32767));
    }
    return samples;
}

}  // namespace sonmark::audio
