// A subcommand of the tool. Each lives in its own file and is listed once in
// command_list.cpp; run() parses the command line and calls the chosen one.
#pragma once

#include <memory>
#include <ostream>
#include <vector>

namespace CLI {
class App;
}

namespace sonmark::cli {

struct CommandIo {
    std::ostream& out;          // data
    std::ostream& err;          // messages
    bool errIsTerminal = false; // progress may be drawn on err
};

class Command {
public:
    virtual ~Command() = default;
    virtual const char* name() const = 0;
    virtual const char* summary() const = 0;
    // Declares the options on the subcommand, bound to the command's fields.
    virtual void configure(CLI::App& app) = 0;
    // Runs after a successful parse; returns the exit status.
    virtual int execute(const CommandIo& io) = 0;
};

// Every subcommand, in the order --help lists them.
std::vector<std::unique_ptr<Command>> makeCommands();

}  // namespace sonmark::cli
