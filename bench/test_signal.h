// Deterministic, music-like test audio: a melody with harmonics, a kick and
// off-beat noise bursts on a 120 bpm grid, a repeating chirp, a slow swell
// and a low noise floor. Sample k depends only on k and the rate, so any
// stretch of the signal can be rendered on its own and at any rate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonmark::bench {

class TestSignal {
public:
    explicit TestSignal(double sampleRate) : rate_(sampleRate) {}

    // Writes samples first .. first + out.size() - 1.
    void render(int64_t first, std::span<int16_t> out) const;

    std::vector<int16_t> render(int64_t first, int64_t count) const;

private:
    double rate_;
};

}  // namespace sonmark::bench
