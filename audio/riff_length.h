// The length a RIFF (WAV) file declares for itself. FFmpeg's WAV reader
// trusts the file size over the header, so a cut WAV file decodes without
// any sign of the cut; this check supplies it.
#pragma once

#include <optional>
#include <string>

namespace sonmark::audio {

// A message when the RIFF header at the start of the file declares more
// bytes than the file holds; nothing for other files, for headers left at
// the placeholder sizes of streaming writers, or when the file cannot be read.
std::optional<std::string> riffTruncation(const std::string& path);

}  // namespace sonmark::audio
