/*
 * Settles which command is meant before the parser sees the arguments. guideToCommand walks the
 * leading words down the tree of subcommands and answers by itself when they stop short, are
 * unknown or ask for help. The helpers above it list, look up and print the app at each level, and
 * nearestName picks a correction for an unknown word by edit distance. The app is only read here,
 * and an empty result leaves the whole command line to the parser.
 */
#include "command_guide.h"

#include <algorithm>

#include "exit_codes.h"

namespace sonmark::cli {
namespace {

// Edits (insert, delete, substitute, swap neighbours) from a to b.
size_t editDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b, so row 0
    // and column 0 count plain insertions and deletions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Swapped neighbours cost one edit instead of two substitutions: "idnex" is 1 away
            // from "index".
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

std::vector<std::string> subcommandNames(const CLI::App& app) {
    std::vector<std::string> names;
    // An empty filter lists all subcommands, parsed or not.
    for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
    return names;
}

const CLI::App* findSubcommand(const CLI::App& app, const std::string& word) {
    for (const CLI::App* sub : app.get_subcommands({}))
        if (sub->check_name(word)) return sub;
    return nullptr;
}

std::string commandPath(const CLI::App& app) {
    return app.get_parent() == nullptr ? app.get_name() : commandPath(*app.get_parent()) + " " + app.get_name();
}

// As the parser prints it for --help: "Usage: sonmark index ...".
std::string helpOf(const CLI::App& app) {
    return app.help(app.get_parent() == nullptr ? "" : commandPath(*app.get_parent()));
}

}  // namespace

std::optional<std::string> nearestName(const std::string& typed, const std::vector<std::string>& names) {
    std::optional<std::string> best;
    size_t bestDistance = 0;
    for (const std::string& name : names) {
        const size_t distance = editDistance(typed, name);
        // The strict comparison keeps the earlier name on a tie.
        if (!best || distance < bestDistance) {
            best = name;
            bestDistance = distance;
        }
    }
    // A third of the name, at least one edit: "fingerprnt", "idnex", "lsit".
    if (!best || bestDistance > std::max<size_t>(1, best->size() / 3)) return std::nullopt;
    return best;
}

std::optional<int> guideToCommand(const CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                                  std::ostream& err) {
    const CLI::App* at = &app;
    size_t i = 0;
    bool help = false;
    // A subcommand really named help would take precedence over this shortcut.
    if (!args.empty() && args[0] == "help" && findSubcommand(app, "help") == nullptr) {
        help = true;
        i = 1;
    }
    while (true) {
        const std::vector<std::string> names = subcommandNames(*at);
        // No subcommands below: the remaining words are the command's own arguments.
        if (names.empty()) break;
        if (i == args.size()) {
            if (help) {
                out << helpOf(*at);
                return kExitOk;
            }
            err << commandPath(*at) << ": a command is required\n" << helpOf(*at);
            return kExitUsage;
        }
        const std::string& word = args[i];
        // An empty word is no option and goes on to be reported as unknown.
        if (!word.empty() && word[0] == '-') break;  // an option: the parser's business
        if (const CLI::App* sub = findSubcommand(*at, word)) {
            at = sub;
            ++i;
            continue;
        }
        err << commandPath(*at) << ": unknown command '" << word << "'";
        if (const auto near = nearestName(word, names)) err << "; did you mean '" << *near << "'?";
        err << "\n\n" << helpOf(*at);
        return kExitUsage;
    }
    // After help, whatever follows the command reached is ignored.
    if (help) {
        out << helpOf(*at);
        return kExitOk;
    }
    return std::nullopt;
}

}  // namespace sonmark::cli
