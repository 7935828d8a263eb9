// The entry of sonmark-ffmpeg.so.
#include "ffmpeg_audio_source.h"
#include "ffmpeg_module.h"

// Hands the caller a table of this module's functions; the table is static, so the pointer
// outlives the call.
extern "C" __attribute__((visibility("default"))) const sonmark::audio::FfmpegModule* sonmark_ffmpeg_module() {
    using namespace sonmark::audio;
    static const FfmpegModule module{&openFfmpegAudioSource, &openFfmpegMemorySource, &silenceFfmpegLog};
    return &module;
}
