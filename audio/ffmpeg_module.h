// Decoding with FFmpeg's libraries as a module
// (sonmark-ffmpeg.so): libavcodec and libavformat alone bring ~130 shared
// libraries (every codec's), which only the commands that decode should load.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio_source.h"

namespace sonmark::audio {

struct FfmpegModule {
    std::unique_ptr<AudioSource> (*openSource)(const std::string& pathOrDash, int rate);
    std::unique_ptr<AudioSource> (*openMemorySource)(std::span<const unsigned char> bytes, const std::string& name,
                                                     int rate);
    void (*silenceLog)();
};

// Loads the module on the first call (and silences its log if
// silenceDecoderLog was called). Throws index::ModuleLoadError.
const FfmpegModule& ffmpegModule();

}  // namespace sonmark::audio

// The module's one exported function.
extern "C" const sonmark::audio::FfmpegModule* sonmark_ffmpeg_module();
