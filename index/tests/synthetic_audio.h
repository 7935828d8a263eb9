// Seeded synthetic "music" for tests: a sequence of chords of decaying
// partials, so every stretch has distinct spectral peaks.
#ifndef SONMARK_INDEX_TESTS_SYNTHETIC_AUDIO_H
#define SONMARK_INDEX_TESTS_SYNTHETIC_AUDIO_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace sonmark::index::testing {

// Builds repeatable 16-bit test signals from a seed and mixes further noise into a finished one at
// a chosen strength. Chords are laid end to end and summed as doubles, so rounding and clamping
// happen once per sample, at the end.
inline std::vector<int16_t> syntheticMusic(uint32_t seed, double seconds, int rate)
{
    std::mt19937 rng(seed);
    // The top stays below half the sample rate, so no partial aliases: at 8000 Hz, 150 to 3200 Hz.
    std::uniform_real_distribution<double> freq(150.0, rate * 0.4);
    std::uniform_real_distribution<double> length(0.15, 0.45);
    std::normal_distribution<double> noise(0.0, 60.0);
    const auto total = static_cast<size_t>(seconds * rate);
    std::vector<double> mix(total, 0.0);
    constexpr double kPi = 3.14159265358979323846;
    for (size_t start = 0; start < total;) {
        const auto n = static_cast<size_t>(length(rng) * rate);
        for (int voice = 0; voice < 4; ++voice) {
            const double f = freq(rng);
            for (size_t k = 0; k < n && start + k < total; ++k) {
                const double t = static_cast<double>(k) / rate;
                // Four voices peak below 4 * 2500 = 10000, leaving headroom before the clamp.
                mix[start + k] += 2500.0 * std::exp(-3.0 * t) * std::sin(2 * kPi * f * t);
            }
        }
        start += n;
    }
    std::vector<int16_t> out(total);
    // The noise continues the generator the chords drew from, so an added or removed draw above
    // changes it too.
    for (size_t k = 0; k < total; ++k)
        out[k] = static_cast<int16_t>(std::clamp(std::lround(mix[k] + noise(rng)), -32768L, 32767L));
    return out;
}

// Adds white noise at the given signal-to-noise ratio in dB.
inline std::vector<int16_t> withNoise(const std::vector<int16_t> &clean, double snrDb, uint32_t seed)
{
    double power = 0;
    for (int16_t s : clean)
        power += double(s) * s;
    // The floor of 1 avoids 0/0 on empty input.
    power /= std::max<size_t>(1, clean.size());
    std::mt19937 rng(seed);
    // At 20 dB the variance is power / 100, so the deviation is a tenth of the signal's RMS.
    std::normal_distribution<double> noise(0.0, std::sqrt(power / std::pow(10.0, snrDb / 10.0)));
    std::vector<int16_t> out(clean.size());
    for (size_t k = 0; k < clean.size(); ++k)
        out[k] = static_cast<int16_t>(std::clamp(std::lround(clean[k] + noise(rng)), -32768L, 32767L));
    return out;
}

} // namespace sonmark::index::testing

#endif
