// Audio decoded with FFmpeg's libraries: any container and codec they read,
// down-mixed to mono and resampled to one rate.
#pragma once

#include <memory>
#include <string>

#include "audio_source.h"

namespace sonmark::audio {

// "-" reads standard input. Throws AudioSourceError when the input cannot be
// opened, holds no audio stream or has no decoder here.
std::unique_ptr<AudioSource> openFfmpegAudioSource(const std::string& pathOrDash, int rate);

void silenceFfmpegLog();

}  // namespace sonmark::audio
