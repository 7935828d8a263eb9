// Audio decoded with FFmpeg's libraries: any container and codec they read,
// down-mixed to mono and resampled to one rate.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "audio_source.h"

namespace sonmark::audio {

// "-" reads standard input. Throws AudioSourceError when the input cannot be
// opened, holds no audio stream or has no decoder here.
std::unique_ptr<AudioSource> openFfmpegAudioSource(const std::string& pathOrDash, int rate);

// The same for a file's bytes in memory, which must outlive the source;
// `name` stands for the file in errors. The format is judged by the content
// alone (there is no file name to go by).
std::unique_ptr<AudioSource> openFfmpegMemorySource(std::span<const unsigned char> bytes, const std::string& name,
                                                    int rate);

void silenceFfmpegLog();

}  // namespace sonmark::audio
