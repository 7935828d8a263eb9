// The path an index keeps for a track added from `input`: absolute and
// normalised, so the index still names the file when it is used from
// another directory. The command line and the Python module store tracks
// under the same paths, and `remove` resolves a typed path the same way.
#ifndef SONMARK_INDEX_TRACK_PATH_H
#define SONMARK_INDEX_TRACK_PATH_H

#include <cstdint>
#include <string>

namespace sonmark::index {

// A file as its absolute, normalised path. Standard input ("-") becomes
// stdin:HASH, the decoded content's hash in hex, so that tracks read from
// pipes keep names of their own (the index holds one track per content).
std::string storedTrackPath(const std::string &input, uint64_t contentHash);

// What a typed path names in the index: a file's absolute, normalised path;
// "-" and stdin:HASH names as they are.
std::string storedTrackPath(const std::string &input);

} // namespace sonmark::index

#endif
