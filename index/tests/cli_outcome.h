// Runs the command line in this process and keeps what it said.
#ifndef SONMARK_INDEX_TESTS_CLI_OUTCOME_H
#define SONMARK_INDEX_TESTS_CLI_OUTCOME_H

#include <sstream>
#include <string>
#include <vector>

#include "run.h"

namespace sonmark::index::testing {

struct Outcome {
    int status;
    std::string out, err;
};

inline Outcome sonmark(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = cli::run(args, out, err);
    return {status, out.str(), err.str()};
}

}  // namespace sonmark::index::testing

#endif
