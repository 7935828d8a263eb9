// `sonmark index duplicates`: the pairs of indexed tracks of which one
// identifies as the other (re-encodes, other cuts of one recording).
#pragma once

#include <string>

#include "command.h"

namespace sonmark::cli {

// Each track is decoded again from the path it was added with (the index
// keeps postings by hash, not each track's records) and matched against the
// others. Lines: duplicate, both ids, both paths, the alignment and score.
// Exit status: 0 done (whether or not pairs were found), 1 the index could
// not be used or some track's file could not be read.
int runIndexDuplicates(const std::string& db, const CommandIo& io);

}  // namespace sonmark::cli
