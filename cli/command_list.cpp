#include "command.h"
#include "fingerprint_command.h"

namespace sonmark::cli {

std::vector<std::unique_ptr<Command>> makeCommands() {
    std::vector<std::unique_ptr<Command>> commands;
    commands.push_back(makeFingerprintCommand());
    return commands;
}

}  // namespace sonmark::cli
