#include "index_command.h"

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "audio/analysis_rate.h"
#include "exit_codes.h"
#include "index_add.h"
#include "index_duplicates.h"
#include "index_report.h"

namespace sonmark::cli {
namespace {

class IndexCommand final : public Command {
public:
    const char* name() const override { return "index"; }
    const char* summary() const override { return "Build and inspect an index of reference tracks"; }

    void configure(CLI::App& app) override {
        app.require_subcommand(1);
        app.footer(
            "Exit status: 0 done, 1 some tracks failed or the index could not be used, 2 usage error.");

        add_ = app.add_subcommand("add", "Fingerprint reference tracks and store them in the index");
        add_->add_option("--db", db_, "Index: a SQLite file (created when missing), postgresql://... or env:NAME")->required();
        add_->add_option("tracks", inputs_, "Audio files (any format FFmpeg reads)")->required();
        rate_ = add_->add_option("-r,--rate", rateValue_,
                                 "Analysis rate in Hz of a new index (default " +
                                     std::to_string(audio::kDefaultAnalysisRate) +
                                     "); an existing index at another rate is refused")
                    ->check(CLI::Range(1000, 384000));
        add_->add_option("-j,--jobs", jobs_, "Tracks fingerprinted in parallel (default: one per core)")
            ->check(CLI::Range(1u, 1024u));
        add_->add_option("--on-duplicate", onDuplicate_,
                         "A track that identifies as an indexed one (a re-encode, another cut): report (add it and\n"
                         "say so), skip (leave it out and say so) or add (without a word)")
            ->check(CLI::IsMember({"report", "skip", "add"}))
            ->capture_default_str();
        add_->footer(
            "Each track is stored in a transaction of its own: an interrupted run loses only the tracks in\n"
            "progress. A track whose decoded audio is already indexed is skipped.\n"
            "Lines on standard output: added|skipped|duplicate, track id, file. Messages on standard error.\n"
            "Exit status: 0 every track added or already there, 1 some failed, 2 usage error.");

        list_ = app.add_subcommand("list", "List the tracks of the index");
        list_->add_option("--db", db_, "Index: a SQLite file, postgresql://... or env:NAME")->required();
        addFormat(*list_);

        stats_ = app.add_subcommand("stats", "Show counts: tracks, hours, records, bytes per hour of audio");
        stats_->add_option("--db", db_, "Index: a SQLite file, postgresql://... or env:NAME")->required();
        addFormat(*stats_);

        remove_ = app.add_subcommand("remove", "Remove tracks and all their records");
        remove_->add_option("--db", db_, "Index: a SQLite file, postgresql://... or env:NAME")->required();
        remove_->add_option("tracks", inputs_, "Track ids (see list) or the paths they were added with")
            ->required();
        remove_->footer("Exit status: 0 all removed, 1 some not found or the index could not be used, 2 usage.");

        duplicates_ = app.add_subcommand("duplicates", "List pairs of indexed tracks of which one identifies as the other");
        duplicates_->add_option("--db", db_, "Index: a SQLite file, postgresql://... or env:NAME")->required();
        duplicates_->footer(
            "Each track's file is decoded again and matched against the other tracks.\n"
            "Lines: duplicate, track id, path, the other track's id and path, alignment, score.\n"
            "Exit status: 0 done, 1 the index or some track's file could not be read, 2 usage error.");
    }

    int execute(const CommandIo& io) override {
        if (add_->parsed())
            return runIndexAdd({.db = db_,
                                .inputs = inputs_,
                                .rate = rate_->count() ? rateValue_ : 0,
                                .createRate = rate_->count() ? rateValue_ : audio::kDefaultAnalysisRate,
                                .jobs = jobs_,
                                .onDuplicate = onDuplicate_},
                               io);
        if (list_->parsed()) return runIndexList(db_, format_, io);
        if (stats_->parsed()) return runIndexStats(db_, format_, io);
        if (remove_->parsed()) return runIndexRemove(db_, inputs_, io);
        if (duplicates_->parsed()) return runIndexDuplicates(db_, io);
        return kExitUsage;
    }

private:
    void addFormat(CLI::App& app) {
        app.add_option("-f,--format", format_, "Output: text, json (JSON Lines) or csv")
            ->check(CLI::IsMember({"text", "json", "csv"}))
            ->capture_default_str();
    }

    CLI::App* add_ = nullptr;
    CLI::App* list_ = nullptr;
    CLI::App* stats_ = nullptr;
    CLI::App* remove_ = nullptr;
    CLI::App* duplicates_ = nullptr;
    std::string onDuplicate_ = "report";
    CLI::Option* rate_ = nullptr;
    std::string db_;
    std::vector<std::string> inputs_;
    std::string format_ = "text";
    int rateValue_ = audio::kDefaultAnalysisRate;
    unsigned jobs_ = 0;
};

}  // namespace

std::unique_ptr<Command> makeIndexCommand() { return std::make_unique<IndexCommand>(); }

}  // namespace sonmark::cli
