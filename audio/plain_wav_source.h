// The samples of a plain PCM WAV file (plain_wav.h) read without FFmpeg's
// decoders: as they are when the file is mono at the output rate, through
// the resampling module otherwise.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "audio_source.h"
#include "plain_wav.h"

namespace sonmark::audio {

// Throws AudioSourceError when the file cannot be opened or the resampling
// module cannot be loaded.
std::unique_ptr<AudioSource> openPlainWavSource(const std::string& path, const PlainWav& wav, int rate);

// The same for the file's bytes in memory (probed with probePlainWav), which
// must outlive the source; `name` stands for the file in errors.
std::unique_ptr<AudioSource> openPlainWavSource(std::span<const unsigned char> bytes, const std::string& name,
                                                const PlainWav& wav, int rate);

}  // namespace sonmark::audio
