// `sonmark index add`: fingerprints reference tracks on all cores and stores
// each one in a transaction of its own.
#pragma once

#include <string>
#include <vector>

#include "command.h"

namespace sonmark::cli {

struct IndexAddOptions {
    std::string db;
    std::vector<std::string> inputs;
    int rate = 0;        // asked for explicitly; 0: the index's rate, or the default for a new index
    int createRate = 0;  // rate of a new index
    unsigned jobs = 0;   // 0: one per core
    // A track that identifies as an indexed one (a re-encode, another cut):
    // "report" adds it and says so, "skip" leaves it out and says so, "add"
    // adds it without a word.
    std::string onDuplicate = "report";
};

// Exit status: 0 every track added or already indexed, 1 some tracks
// failed, the index could not be used or standard output could not be
// written (the tracks are stored all the same).
int runIndexAdd(const IndexAddOptions& options, const CommandIo& io);

// Makes a write to a closed standard output fail instead of killing the
// process, for the commands that change the index.
void ignoreClosedOutput();

}  // namespace sonmark::cli
