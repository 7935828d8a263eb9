// Recognises the WAV files the tool reads without FFmpeg: 16-bit PCM, mono
// or stereo, well formed. Decoding such a file with FFmpeg's libraries
// would first load some 130 shared libraries (~40 ms of processor time, far
// more than fingerprinting a clip); their samples are the file's bytes, so
// the tool reads them itself and gives the resampler exactly what FFmpeg's
// decoder would have given it, packet by packet.
//
// Anything FFmpeg might read otherwise goes to FFmpeg: other sample formats,
// extensible headers, more channels, sizes that disagree with the file
// (cut, padded or streamed files), chunks other than fmt, data, LIST/INFO
// and padding, data that may be compressed audio dressed as PCM (an S/PDIF
// burst, or frames FFmpeg's probes could recognise: see plain_wav.cpp), and
// headers that another format's probe could claim.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sonmark::audio {

struct PlainWav {
    int rate = 0;
    int channels = 0;       // 1 or 2
    uint64_t dataOffset = 0;  // of the first sample in the file
    uint64_t dataBytes = 0;   // a whole number of sample frames
    std::string title;      // from LIST/INFO INAM, as FFmpeg reads it
    std::string artist;     // from LIST/INFO IART
};

// The layout of path when it is such a file; nothing otherwise, or when it
// cannot be read (FFmpeg then says why).
std::optional<PlainWav> probePlainWav(const std::string& path);

// The same for a file's bytes in memory.
std::optional<PlainWav> probePlainWav(std::span<const unsigned char> bytes);

// FFmpeg's WAV reader hands its decoder packets of this many bytes (the
// last one shorter); the resampler is fed in the same steps.
inline constexpr uint64_t kWavPacketBytes = 4096;

}  // namespace sonmark::audio
