/*
 * Builds the sample streams and the block plans for cutting them up, each computed from its
 * arguments alone. The streams come from a fixed recurrence or a locally seeded generator, so no
 * state passes between calls and a repeated call in the same build gives equal data. Within a
 * call, the order of random draws shapes the result: an added or removed draw changes the samples
 * after it.
 */
#include "test_signals.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace sonmark::testing {

namespace {
int16_t clip16(double v) {
    return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}
}  // namespace

std::vector<int16_t> lcgStream(size_t count) {
    std::vector<int16_t> samples(count);
    uint64_t x = 12345;
    for (size_t k = 0; k < count; ++k) {
        // The product stays below 2^62 because x is kept under 2^31, so the 64-bit arithmetic
        // cannot wrap before the modulo.
        x = (1103515245u * x + 12345u) % (uint64_t{1} << 31);
        // The three terms span -512..511, -4000..3960 and -3000..2980; even with the burst added,
        // the sum stays within -7512..16451.
        int64_t v = static_cast<int64_t>((x / 65536) % 1024) - 512 +
                    static_cast<int64_t>((37 * k) % 200) * 40 - 4000 +
                    static_cast<int64_t>((11 * k) % 300) * 20 - 3000;
        if (k % 3001 < 40) v += 9000;
        samples[k] = static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
    }
    return samples;
}

std::vector<int16_t> musicLikeStream(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    constexpr double kRate = 8000.0;
    const double pi2 = 2.0 * std::numbers::pi;
    double tones[4];
    for (double& f : tones) f = 150.0 + 3000.0 * unit(rng);
    std::vector<int16_t> samples(count);
    for (size_t k = 0; k < count; ++k) {
        const double t = static_cast<double>(k) / kRate;
        // Notes change every half second; a beat envelope pulses at 2 Hz.
        const size_t note = k / 4000;
        const double envelope = 0.4 + 0.6 * std::exp(-6.0 * std::fmod(t, 0.5));
        double v = 0.0;
        for (int i = 0; i < 4; ++i) {
            // The factor steps through 1.0 to 1.2, so the highest tone stays under 3780 Hz, below
            // the 4000 Hz limit of the 8 kHz rate.
            const double f = tones[i] * (1.0 + 0.25 * static_cast<double>((note + i) % 5) / 5.0);
            v += 3000.0 * std::sin(pi2 * f * t);
        }
        const double chirpPhase = 200.0 * t + 150.0 * t * t;  // sweeps upwards
        // The phase counts cycles, so dropping whole ones with fmod leaves the sine unchanged.
        v += 2000.0 * std::sin(pi2 * std::fmod(chirpPhase, 1.0e6));
        // Extra noise covers samples 6000 to 7999 of every 14000.
        if ((k / 2000) % 7 == 3) v += 2500.0 * noise(rng);
        samples[k] = clip16(envelope * v + 200.0 * noise(rng));
    }
    return samples;
}

std::vector<int16_t> nearSilenceStream(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> small(-2, 2);
    std::vector<int16_t> samples(count);
    for (size_t k = 0; k < count; ++k) {
        samples[k] = static_cast<int16_t>(small(rng));
        // A second draw replaces the first, giving multiples of 40 up to 80 either way.
        if (k % 5003 < 3) samples[k] = static_cast<int16_t>(small(rng) * 40);
    }
    return samples;
}

std::vector<BlockPlan> blockPlans(size_t streamLength) {
    std::vector<BlockPlan> plans;
    // Cycles through `pattern` and cuts the last block to fit: {0, 700, 0, 0, 1300} over 2500
    // samples gives 0, 700, 0, 0, 1300, 0, 500. Zero sizes make no progress, so a pattern needs a
    // positive entry for the loop to end.
    auto repeat = [&](std::string name, std::vector<int32_t> pattern, int32_t first = 0) {
        BlockPlan plan{std::move(name), {}};
        size_t covered = 0;
        if (first > 0) {
            plan.sizes.push_back(first);
            covered = first;
        }
        for (size_t i = 0; covered < streamLength; ++i) {
            const auto size = static_cast<int32_t>(
                std::min<size_t>(pattern[i % pattern.size()], streamLength - covered));
            plan.sizes.push_back(size);
            covered += size;
        }
        plans.push_back(std::move(plan));
    };
    repeat("one sample at a time after 3000", {1}, 3000);
    repeat("primes", {2, 3, 5, 7, 11, 13, 101, 257, 1009, 4099});
    repeat("511", {511});
    repeat("512", {512});
    repeat("513", {513});
    repeat("2047", {2047});
    repeat("2048", {2048});
    repeat("2049", {2049});
    repeat("empty blocks between", {0, 700, 0, 0, 1300});
    repeat("short first block", {100, 4096}, 100);
    repeat("first block of 1", {4096}, 1);
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int32_t> size(0, 9000);
        std::vector<int32_t> pattern(64);
        for (int32_t& s : pattern) s = size(rng);
        repeat("random seed " + std::to_string(seed), pattern);
    }
    plans.push_back({"single block", {static_cast<int32_t>(streamLength)}});
    return plans;
}

}  // namespace sonmark::testing
