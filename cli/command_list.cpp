/*
 * Builds one object per subcommand through its own factory and hands ownership to the caller, so a
 * new command needs its header and one more push_back at its place in the order.
 */
#include "command.h"
#include "fingerprint_command.h"
#include "identify_command.h"
#include "index_command.h"
#include "monitor_command.h"
#include "plot_command.h"
#include "serve_command.h"

namespace sonmark::cli {

std::vector<std::unique_ptr<Command>> makeCommands() {
    std::vector<std::unique_ptr<Command>> commands;
    commands.push_back(makeFingerprintCommand());
    commands.push_back(makeIndexCommand());
    commands.push_back(makeIdentifyCommand());
    commands.push_back(makeMonitorCommand());
    commands.push_back(makePlotCommand());
    commands.push_back(makeServeCommand());
    return commands;
}

}  // namespace sonmark::cli
