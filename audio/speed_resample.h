// Undoes a speed change of decoded samples: samples of a clip played at
// `speed` times the reference speed, resampled so that they play at the
// reference speed again at the same rate.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sonmark::audio {

// rate: the samples' rate. The output has about speed * input.size()
// samples; the factor actually applied is round(rate * speed) / rate.
std::vector<int16_t> undoSpeedChange(std::span<const int16_t> samples, int rate, double speed);

// The same for a stream cut into blocks: each block's output follows the
// previous one's without a seam (the filter keeps its state between calls).
class MonoConverter;

class StreamingSpeedUndo {
public:
    StreamingSpeedUndo(int rate, double speed);
    ~StreamingSpeedUndo();
    StreamingSpeedUndo(const StreamingSpeedUndo&) = delete;
    StreamingSpeedUndo& operator=(const StreamingSpeedUndo&) = delete;

    // The resampled samples this block completed (appended to `out`).
    void feed(std::span<const int16_t> block, std::vector<int16_t>& out);

private:
    std::unique_ptr<MonoConverter> resampler_;  // null when the factor changes nothing
};

}  // namespace sonmark::audio
