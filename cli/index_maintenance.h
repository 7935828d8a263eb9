// `sonmark index compact` and `sonmark index upgrade`: the housekeeping of
// an index that adds and removes do not do by themselves.
#pragma once

#include <string>

#include "command.h"

namespace sonmark::cli {

// Gives back the space of removed tracks and merges the index into as few
// segments as it can. Exit status 0 done, 1 the index could not be used.
int runIndexCompact(const std::string& db, const CommandIo& io);

// Converts an index of the single-file layout of earlier versions in place,
// keeping its track ids; the old file stays beside it.
int runIndexUpgrade(const std::string& db, const CommandIo& io);

}  // namespace sonmark::cli
