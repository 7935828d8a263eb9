/*
 * Registers each command as a CLI11 subcommand, parses the arguments and hands control to the
 * chosen one. A command's configure() can bind options to its own members, which parsing fills and
 * execute() reads, so the command objects have to outlive the parse. Parse failures become a usage
 * status; exceptions from execute() become a message and a status.
 */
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

    // A status here ends the run before CLI11 parses anything; an empty result lets parsing go on.
    if (const auto status = guideToCommand(app, args, out, err)) return *status;
    try {
        // CLI11 takes the arguments last first.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // An unknown option explains a missing argument: `fingerprint -x.wav`
        // has no files because -x.wav was taken for an option.
        const std::vector<std::string> unknown = app.remaining(true);
        // For `fingerprint -x.wav` the error is RequiredError and unknown holds -x.wav, so the
        // unknown option is reported instead of the missing file.
        const bool required = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr;
        const int status = required && !unknown.empty() ? app.exit(CLI::ExtrasError(unknown), out, err)
                                                        : app.exit(e, out, err);
        if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr || (required && !unknown.empty()))
            if (std::any_of(unknown.begin(), unknown.end(), [](const std::string& a) {
                    // -x.wav and -dir/a match; a mistyped --fromat has neither character and gets
                    // no hint.
                    return a.starts_with('-') && a.find_first_of("./") != std::string::npos;  // looks like a file
                }))
                err << "A file whose name starts with - goes after --, or as ./NAME.\n";
        // --help and --version also arrive here as exceptions, carrying the Success code.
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
