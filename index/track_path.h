// The path an index keeps for a track added from `input`: absolute and
// normalised, so the index still names the file when it is used from
// another directory. Standard input ("-") stays "-". The command line and
// the Python module store tracks under the same paths.
#ifndef SONMARK_INDEX_TRACK_PATH_H
#define SONMARK_INDEX_TRACK_PATH_H

#include <string>

namespace sonmark::index {

std::string storedTrackPath(const std::string &input);

} // namespace sonmark::index

#endif
