// Signed 16-bit little-endian mono samples read as they are.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "audio_source.h"

namespace sonmark::audio {

// "-" reads standard input. Throws AudioSourceError when the file cannot
// be opened.
std::unique_ptr<AudioSource> openRawPcmSource(const std::string& pathOrDash);

// The same for bytes in memory, which must outlive the source.
std::unique_ptr<AudioSource> openRawPcmSource(std::span<const unsigned char> bytes, const std::string& name);

}  // namespace sonmark::audio
