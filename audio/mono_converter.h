// Interleaved 16-bit samples of one or two channels to the tool's mono
// samples at another rate, with FFmpeg's resampler set up exactly as the
// FFmpeg decoding path sets it up (every channel weighs the same, float
// output rounded by floatToInt16), so a WAV file read without FFmpeg's
// decoders gives the same samples as one decoded by them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonmark::audio {

class MonoConverter {
public:
    virtual ~MonoConverter() = default;
    // frames: interleaved, one decoder packet's worth; appends to out.
    // Throws std::runtime_error when the resampler fails.
    virtual void convert(std::span<const int16_t> frames, std::vector<int16_t>& out) = 0;
    // At the end of the stream: what the resampler still holds.
    virtual void drain(std::vector<int16_t>& out) = 0;
};

}  // namespace sonmark::audio
