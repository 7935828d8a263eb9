// Where a WAV file says its bytes end. FFmpeg's WAV reader trusts the bytes
// it finds over the header, so a cut WAV file decodes without any sign of
// the cut; these checks supply it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sonmark::audio {

struct WavLayout {
    uint64_t riffEnd = 0;  // byte after the RIFF chunk; 0 when left at a placeholder
    uint64_t dataEnd = 0;  // byte after the samples; 0 when unknown or a placeholder
};

// The layout the header at the start of a RIFF/WAVE file declares; nothing
// for other bytes. The data chunk is found when it starts within `head`.
// Streaming writers that cannot seek back leave sizes of 0 or near 2^31 or
// 2^32: those declare nothing.
std::optional<WavLayout> readWavLayout(std::span<const unsigned char> head);

// A message when the file, holding `available` bytes, stops before the end
// its header declares (the samples first, then the RIFF chunk).
std::optional<std::string> wavShortfall(const WavLayout& layout, uint64_t available);

}  // namespace sonmark::audio
