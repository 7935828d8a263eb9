// What the tool says when no command, `help`, or an unknown command is
// given: the usage (and for a typo the nearest command) rather than the
// parser's bare "A subcommand is required".
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sonmark::cli {

// Looks at the command words of args (before any option) against app's
// subcommands. Returns the exit status when it has answered: `sonmark help
// [COMMAND...]` prints that help on out (0); a missing or unknown command
// prints the usage on err (2). Returns nothing when the parser should go on.
std::optional<int> guideToCommand(const CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                                  std::ostream& err);

// The name among `names` nearest to `typed` when it is close enough to be a
// likely typo (a few letters added, left out, swapped or changed).
std::optional<std::string> nearestName(const std::string& typed, const std::vector<std::string>& names);

}  // namespace sonmark::cli
