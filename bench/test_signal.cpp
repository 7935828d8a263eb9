#include "bench/test_signal.h"

#include <algorithm>
#include <cmath>

namespace sonmark::bench {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// A well-mixed 32-bit value of an index (deterministic noise and note choice).
uint32_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<uint32_t>(x);
}

double noise(uint64_t k) { return static_cast<double>(mix(k) >> 8) / 8388608.0 - 1.0; }  // [-1, 1)

}  // namespace

void TestSignal::render(int64_t first, std::span<int16_t> out) const {
    constexpr double kBeatsPerSecond = 2.0;     // 120 bpm
    constexpr double kNoteSeconds = 0.25;       // one melody note per half beat
    constexpr double kChirpPeriod = 8.0;        // seconds between chirp starts
    constexpr double kChirpSeconds = 4.0;
    for (size_t n = 0; n < out.size(); ++n) {
        const int64_t k = first + static_cast<int64_t>(n);
        const double t = static_cast<double>(k) / rate_;

        // Melody: a pseudo-random note of a three-octave scale every 250 ms,
        // three harmonics, plucked envelope.
        const auto note = static_cast<uint64_t>(t / kNoteSeconds);
        const double inNote = t - static_cast<double>(note) * kNoteSeconds;
        const int semitone = static_cast<int>(mix(note * 7 + 1) % 37);
        const double f0 = 110.0 * std::exp2(semitone / 12.0);
        const double pluck = std::exp(-inNote * 6.0);
        const double melody = pluck * (4000.0 * std::sin(kTwoPi * f0 * inNote) +
                                       1800.0 * std::sin(kTwoPi * 2.0 * f0 * inNote) +
                                       800.0 * std::sin(kTwoPi * 3.0 * f0 * inNote));

        // Kick on every beat, noise burst (hi-hat) on the off-beats.
        const double beat = t * kBeatsPerSecond;
        const double inBeat = (beat - std::floor(beat)) / kBeatsPerSecond;  // seconds
        const double kick = 6000.0 * std::exp(-inBeat * 18.0) * std::sin(kTwoPi * 55.0 * inBeat);
        const double offBeat = inBeat - 0.5 / kBeatsPerSecond;
        const double hat = offBeat >= 0.0 ? 3000.0 * std::exp(-offBeat * 60.0) * noise(k) : 0.0;

        // Linear chirp 300 Hz -> 3000 Hz during the first half of each period.
        const double inChirp = std::fmod(t, kChirpPeriod);
        double chirp = 0.0;
        if (inChirp < kChirpSeconds) {
            const double phase = 300.0 * inChirp + (2700.0 / (2.0 * kChirpSeconds)) * inChirp * inChirp;
            chirp = 2000.0 * std::sin(kTwoPi * phase);
        }

        const double swell = 0.65 + 0.35 * std::sin(kTwoPi * t / 16.0);
        const double floorNoise = 150.0 * noise(k ^ 0x5bd1e995ULL);
        const double v = swell * (melody + kick + hat + chirp) + floorNoise;
        out[n] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
}

std::vector<int16_t> TestSignal::render(int64_t first, int64_t count) const {
    std::vector<int16_t> samples(static_cast<size_t>(count));
    render(first, samples);
    return samples;
}

}  // namespace sonmark::bench
