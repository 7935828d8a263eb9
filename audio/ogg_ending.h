// Whether an Ogg file ends on a whole page. Ogg declares no total length,
// and FFmpeg drops a last page cut short without a word, so a file cut
// anywhere but exactly between two pages is found out here.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace sonmark::audio {

// `tail` is the end of the file, at least one whole page long. A message
// when the bytes after the last whole page (one whose checksum holds) are
// the start of another page; nothing when the file ends on a page, or
// when no whole page is found to judge by.
std::optional<std::string> oggCutShort(std::span<const unsigned char> tail);

}  // namespace sonmark::audio
