#include "run.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>

#include "audio/audio_source.h"
#include "command.h"
#include "command_guide.h"
#include "exit_codes.h"

namespace sonmark::cli {

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunOptions& options) {
    audio::silenceDecoderLog();
    CLI::App app("Landmark audio fingerprints of audio files.", "sonmark");
    app.set_version_flag("--version", "sonmark " SONMARK_VERSION);
    app.require_subcommand(1);
    app.footer("Run 'sonmark COMMAND --help' for the options of a command.");

    const std::vector<std::unique_ptr<Command>> commands = makeCommands();
    for (const auto& command : commands) command->configure(*app.add_subcommand(command->name(), command->summary()));

    if (const auto status = guideToCommand(app, args, out, err)) return *status;
    try {
        // CLI11 takes the arguments last first.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e, out, err);
        return status == static_cast<int>(CLI::ExitCodes::Success) ? kExitOk : kExitUsage;
    }

    const CommandIo io{out, err, options.errIsTerminal};
    for (const auto& command : commands) {
        if (!app.got_subcommand(command->name())) continue;
        try {
            return command->execute(io);
        } catch (const std::exception& e) {
            err << "sonmark: " << e.what() << '\n';
            return kExitSomeFailed;
        }
    }
    return kExitUsage;  // require_subcommand makes this unreachable
}

}  // namespace sonmark::cli
