/*
 * Defines the subcommands that build, inspect and maintain an index, and passes control to the
 * function that does the chosen one's work. configure creates the subcommands and binds their
 * options to members, several of which are shared between subcommands; after parsing, execute
 * looks for the subcommand that was used. Only adding needs preparation here: names from the
 * command line and from an optional list are merged, expanded into audio files and checked before
 * runIndexAdd is called. The other subcommands pass their parsed values straight on, and the exit
 * status is whatever the called function returns.
 */
#include "index_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "audio/analysis_rate.h"
#include "exit_codes.h"
#include "index_add.h"
#include "index_maintenance.h"
#include "track_inputs.h"
#include "index_duplicates.h"
#include "index_report.h"

namespace sonmark::cli {
namespace {

// The subcommands share db_, inputs_ and format_, which is sound because a run parses exactly one
// of them. CLI11 writes to the members by reference, so the object must outlive parsing without
// being moved.
class IndexCommand final : public Command {
public:
    const char* name() const override { return "index"; }
    const char* summary() const override { return "Build and inspect an index of reference tracks"; }

    void configure(CLI::App& app) override {
        // Exactly one subcommand is required: none, or a second one, is a usage error raised while
        // parsing.
        app.require_subcommand(1);
        app.footer(
            "Exit status: 0 done, 1 some tracks failed or the index could not be used, 2 usage error.");

        add_ = app.add_subcommand("add", "Fingerprint reference tracks and store them in the index");
        add_->add_option("--db", db_, "Index: a directory (created when missing), postgresql://... or env:NAME")->required();
        // Not marked as required, because the tracks may come from --files-from alone. execute
        // checks that at least one file was named.
        add_->add_option("tracks", inputs_,
                         "Audio files (any format FFmpeg reads) or directories (their audio files, in every\n"
                         "subdirectory, by name)");
        add_->add_option("--files-from", filesFrom_, "Also the files and directories listed in FILE, one a line (- reads\n"
                                                     "standard input)");
        // The option is kept because its count, not its value, tells whether a rate was asked for:
        // -r with the default rate must still refuse an index at another rate, while leaving -r
        // out must not.
        rate_ = add_->add_option("-r,--rate", rateValue_,
                                 "Analysis rate in Hz of a new index (default " +
                                     std::to_string(audio::kDefaultAnalysisRate) +
                                     "); an existing index at another rate is refused")
                    ->check(CLI::Range(1000, 384000));
        // 0 is outside the range and so keeps its meaning of "not given". runIndexAdd then takes
        // the number of cores, and in either case starts no more workers than there are inputs: -j
        // 8 with 3 files gives 3.
        add_->add_option("-j,--jobs", jobs_, "Tracks fingerprinted in parallel (default: one per core)")
            ->check(CLI::Range(1u, 1024u));
        // runIndexAdd compares this word only with "add" and "skip", and anything else would act
        // as "report". The check is what turns a misspelt word into a usage error.
        add_->add_option("--on-duplicate", onDuplicate_,
                         "A track that identifies as an indexed one (a re-encode, another cut): report (add it and\n"
                         "say so), skip (leave it out and say so) or add (without a word)")
            ->check(CLI::IsMember({"report", "skip", "add"}))
            ->capture_default_str();
        add_->footer(
            "Tracks are stored in the order given, in batches of a few seconds' work each made durable before\n"
            "its tracks are reported: an interrupted run loses only the tracks not yet reported. A file whose\n"
            "path, size and modification time are those it was added with is skipped without decoding; a\n"
            "track whose decoded audio is already indexed is skipped.\n"
            "Lines on standard output: added|skipped|duplicate, track id, file. Messages on standard error.\n"
            "Exit status: 0 every track added or already there, 1 some failed, 2 usage error.");

        list_ = app.add_subcommand("list", "List the tracks of the index");
        list_->add_option("--db", db_, "Index: a directory, postgresql://... or env:NAME")->required();
        addFormat(*list_);

        stats_ = app.add_subcommand("stats", "Show counts: tracks, hours, records, bytes per hour of audio");
        stats_->add_option("--db", db_, "Index: a directory, postgresql://... or env:NAME")->required();
        addFormat(*stats_);

        remove_ = app.add_subcommand("remove", "Remove tracks and all their records");
        remove_->add_option("--db", db_, "Index: a directory, postgresql://... or env:NAME")->required();
        // Bound to the same vector as the tracks of add, but here the strings are ids or stored
        // paths. They are passed on unchanged, without the expansion that add applies.
        remove_->add_option("tracks", inputs_, "Track ids (see list) or the paths they were added with")
            ->required();
        remove_->footer(
            "A segment of the index is rewritten without removed tracks once a quarter of it is removed;\n"
            "`index compact` gives back the rest of their space.\n"
            "Exit status: 0 all removed, 1 some not found or the index could not be used, 2 usage.");

        compact_ = app.add_subcommand("compact", "Give back the space of removed tracks and merge the index");
        compact_->add_option("--db", db_, "Index: a directory, postgresql://... or env:NAME")->required();

        upgrade_ = app.add_subcommand("upgrade", "Convert an index file of an earlier version into an index directory");
        upgrade_->add_option("--db", db_, "The index file")->required();
        upgrade_->footer(
            "The tracks keep their ids; the old file is kept as DB.single-file until you remove it.\n"
            "Exit status: 0 done, 1 the file could not be converted, 2 usage error.");

        duplicates_ = app.add_subcommand("duplicates", "List pairs of indexed tracks of which one identifies as the other");
        duplicates_->add_option("--db", db_, "Index: a directory, postgresql://... or env:NAME")->required();
        duplicates_->footer(
            "Each track's file is decoded again and matched against the other tracks.\n"
            "Lines: duplicate, track id, path, the other track's id and path, alignment, score.\n"
            "Exit status: 0 done, 1 the index or some track's file could not be read, 2 usage error.");
    }

    // Must run after configure and parsing, while the app still exists, because it asks the
    // subcommand pointers which of them was parsed.
    int execute(const CommandIo& io) override {
        if (add_->parsed()) {
            // A copy, since execute is const and the names from the list are appended to it.
            std::vector<std::string> named = inputs_;
            if (!filesFrom_.empty()) {
                // Stays unopened when the list comes from standard input; std::cin is then read in
                // its place.
                std::ifstream file;
                if (filesFrom_ != "-") {
                    file.open(filesFrom_);
                    if (!file) {
                        io.err << "sonmark: " << filesFrom_ << ": cannot read the list of files\n";
                        return kExitSomeFailed;
                    }
                }
                // Standard input can be read only once: reading the list would use it up and leave
                // no audio for a track named "-". This is tested before the list is read, so
                // nothing has been consumed when the command is refused.
                if (filesFrom_ == "-" && std::find(named.begin(), named.end(), "-") != named.end()) {
                    io.err << "sonmark: standard input cannot be both the list of files and a track\n";
                    return kExitUsage;
                }
                // Listed names follow those of the command line. With a.wav as an argument and
                // b.wav in the list, a.wav comes first, which matters because tracks are stored in
                // input order and an earlier track can make a later one a duplicate.
                const auto listed = readTrackList(filesFrom_ == "-" ? std::cin : file);
                named.insert(named.end(), listed.begin(), listed.end());
            }
            std::vector<std::string> inputs;
            // Expansion comes before runIndexAdd, so an input that cannot be expanded ends the
            // command before the index is opened or any track stored.
            try {
                inputs = expandTrackInputs(named);
            } catch (const std::exception& e) {
                io.err << "sonmark: " << e.what() << '\n';
                return kExitSomeFailed;
            }
            if (inputs.empty()) {
                io.err << "sonmark: no audio files to add\n";
                // Naming nothing at all, an empty list included, is a usage error. Names that
                // expanded to no audio file, such as an empty directory, are a failure instead.
                return named.empty() ? kExitUsage : kExitSomeFailed;
            }
            // The two rates differ only when -r is absent: rate is then 0, which accepts an
            // existing index at its own rate, and createRate is the default for a new one. With -r
            // 16000 both are 16000, so an existing index at another rate is refused.
            return runIndexAdd({.db = db_,
                                .inputs = inputs,
                                .rate = rate_->count() ? rateValue_ : 0,
                                .createRate = rate_->count() ? rateValue_ : audio::kDefaultAnalysisRate,
                                .jobs = jobs_,
                                .onDuplicate = onDuplicate_},
                               io);
        }
        if (list_->parsed()) return runIndexList(db_, format_, io);
        if (stats_->parsed()) return runIndexStats(db_, format_, io);
        if (remove_->parsed()) return runIndexRemove(db_, inputs_, io);
        if (compact_->parsed()) return runIndexCompact(db_, io);
        if (upgrade_->parsed()) return runIndexUpgrade(db_, io);
        if (duplicates_->parsed()) return runIndexDuplicates(db_, io);
        // Reached only if no subcommand was parsed, which require_subcommand already rules out
        // during parsing.
        return kExitUsage;
    }

private:
    // Used by list and stats, which bind the same member. The default shown in the help is the
    // member's value at the time of this call.
    void addFormat(CLI::App& app) {
        app.add_option("-f,--format", format_, "Output: text, json (JSON Lines) or csv")
            ->check(CLI::IsMember({"text", "json", "csv"}))
            ->capture_default_str();
    }

    // The app owns the subcommands and options; these pointers only observe them and are valid no
    // longer than it is.
    CLI::App* add_ = nullptr;
    CLI::App* list_ = nullptr;
    CLI::App* stats_ = nullptr;
    CLI::App* remove_ = nullptr;
    CLI::App* compact_ = nullptr;
    CLI::App* upgrade_ = nullptr;
    CLI::App* duplicates_ = nullptr;
    std::string onDuplicate_ = "report";
    CLI::Option* rate_ = nullptr;
    std::string db_;
    std::vector<std::string> inputs_;
    std::string filesFrom_;
    std::string format_ = "text";
    int rateValue_ = audio::kDefaultAnalysisRate;
    unsigned jobs_ = 0;
};

}  // namespace

std::unique_ptr<Command> makeIndexCommand() { return std::make_unique<IndexCommand>(); }

}  // namespace sonmark::cli
