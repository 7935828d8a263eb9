/*
 * Builds sample streams of a requested length from fixed formulas, with state held only in local
 * variables, so a stream can be produced again from its arguments. Sums and scaled noise are
 * computed in a wider type and brought into 16 bits by one shared clip, while the extreme signals
 * write their limits directly.
 */
#include "test_signals.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sonmark_probe {

namespace {

int16_t clip16(int64_t v) {
    return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

}  // namespace

std::vector<int16_t> lcgStream(size_t count) {
    std::vector<int16_t> out(count);
    uint64_t x = 12345;
    for (size_t k = 0; k < count; ++k) {
        x = (1103515245 * x + 12345) % (uint64_t{1} << 31);
        int64_t v = static_cast<int64_t>((x / 65536) % 1024) - 512;
        v += static_cast<int64_t>((37 * k) % 200) * 40 - 4000;
        v += static_cast<int64_t>((11 * k) % 300) * 20 - 3000;
        if (k % 3001 < 40) v += 9000;
        out[k] = clip16(v);
    }
    return out;
}

std::vector<int16_t> noise(size_t count, uint32_t seed, int32_t amplitude) {
    std::vector<int16_t> out(count);
    uint64_t x = seed * 2654435761u + 1;
    // An amplitude of 3 gives 7 values, -3 to 3; an amplitude of 0 gives a span of 1, so silence
    // instead of a division by zero.
    const uint64_t span = static_cast<uint64_t>(2 * int64_t{amplitude} + 1);
    for (size_t k = 0; k < count; ++k) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        // The top 31 bits are used because the low bits of such a generator repeat quickly.
        out[k] = clip16(static_cast<int64_t>((x >> 33) % span) - amplitude);
    }
    return out;
}

std::vector<int16_t> tones(size_t count, const std::vector<Tone>& parts) {
    std::vector<int16_t> out(count);
    for (size_t k = 0; k < count; ++k) {
        double v = 0.0;
        for (const Tone& t : parts) {
            v += t.amplitude * std::sin(2.0 * std::numbers::pi * static_cast<double>(k) / t.period);
        }
        out[k] = clip16(std::llround(v));
    }
    return out;
}

std::vector<int16_t> squareWave(size_t count, int period) {
    std::vector<int16_t> out(count);
    for (size_t k = 0; k < count; ++k) {
        // An odd period gives the extra sample to the high part: 5 means 2 low, 3 high.
        out[k] = static_cast<int>(k % static_cast<size_t>(period)) < period / 2 ? int16_t{-32768} : int16_t{32767};
    }
    return out;
}

std::vector<int16_t> alternatingExtremes(size_t count) {
    std::vector<int16_t> out(count);
    for (size_t k = 0; k < count; ++k) out[k] = k % 2 == 0 ? int16_t{-32768} : int16_t{32767};
    return out;
}

std::vector<int16_t> constant(size_t count, int16_t value) {
    return std::vector<int16_t>(count, value);
}

}  // namespace sonmark_probe
