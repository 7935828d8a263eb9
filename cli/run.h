// The whole tool as a function: parses args (without the program name),
// runs one subcommand and returns the exit status. Nothing global is kept
// between calls, and nothing calls exit().
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sonmark::cli {

struct RunOptions {
    bool errIsTerminal = false;  // draw progress on err
};

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const RunOptions& options = {});

}  // namespace sonmark::cli
