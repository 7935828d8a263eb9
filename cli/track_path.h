// The path the index keeps for a track, and how `index remove` finds a
// track again from what the user types.
#pragma once

#include <cstdint>
#include <string>

namespace sonmark::cli {

// A file as absolute, normalized path, so the index names it from any
// directory; standard input ("-") as stdin:HASH (the decoded content's
// hash), so tracks read from a pipe stay apart.
std::string storedTrackPath(const std::string& input, uint64_t contentHash);

// What a path typed to `remove` names in the index: resolved the same way
// as at `add` (stdin:HASH names stay as they are).
std::string resolvedTrackPath(const std::string& typed);

}  // namespace sonmark::cli
