// Writes 16-bit PCM WAV files (the demo signal, test fixtures).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sonmark::audio {

// samples are interleaved when channels > 1. Throws std::runtime_error
// naming the file when it cannot be written.
void writeWavFile(const std::string& path, std::span<const int16_t> samples, int rate, int channels = 1);

}  // namespace sonmark::audio
