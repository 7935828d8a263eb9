/*
 * Matches the given clips one after another against a single index opened read-only, and writes an
 * answer for each in the chosen format. Parsing fills the members that configure binds to options;
 * execute then packs them into one set of settings shared by the whole run. Answers go to standard
 * output, errors and notes to the error stream, so a program reading the answers never has to
 * filter out messages. A clip that cannot be read does not stop the ones after it: two flags
 * remember what went wrong and settle the exit status at the end.
 */
#include "identify_command.h"

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "clip_identifier.h"
#include "exit_codes.h"
#include "finite_range.h"
#include "index_store_open.h"
#include "match_writer.h"

namespace sonmark::cli {
namespace {

// CLI11 keeps references to the bound members and writes to them while parsing, so the object must
// stay alive and in place from configure until parsing ends. execute relies on configure having
// run: rate_ is null before that.
class IdentifyCommand final : public Command {
public:
    const char* name() const override { return "identify"; }
    const char* summary() const override { return "Find the indexed track and offset of each clip"; }

    void configure(CLI::App& app) override {
        app.add_option("--db", db_, "Index: a SQLite file, postgresql://... or env:NAME")->required();
        app.add_option("clips", clips_, "Audio files (any format FFmpeg reads); - is standard input")->required();
        app.add_option("-n,--top", top_, "Candidates to show per clip, best first")
            ->check(CLI::Range(1, 1000))
            ->capture_default_str();
        // The check leaves only these three words, so makeMatchWriter is never asked for another
        // format.
        app.add_option("-f,--format", format_, "Output: text, json (JSON Lines) or csv")
            ->check(CLI::IsMember({"text", "json", "csv"}))
            ->capture_default_str();
        // No default is captured for the help, because it comes from the index and is unknown
        // here. The option itself is kept so that execute can ask whether -r was given.
        rate_ = app.add_option("-r,--rate", rateValue_,
                               "Analysis rate in Hz (default: the index's); another rate than the index's is refused")
                    ->check(CLI::Range(1000, 384000));
        app.add_flag("--raw", raw_, "Read signed 16-bit little-endian mono samples at the index's rate");
        // The member starts at 0, which the range rejects as input, so a 0 reaching identifyClip
        // can only mean that no threshold was given.
        app.add_option("--threshold", threshold_,
                       "Least score of a match (default: chosen for each clip from the votes it draws and the index's\n"
                       "size; " + std::to_string(index::kThresholdAt8000) + " for a 10 s clip at 8000 Hz, in proportion at other rates)")
            ->check(CLI::Range(1, 1000000));
        app.add_flag("--timing", timing_, "Show the processor time spent on each clip");
        app.add_flag("--speed-search", speedSearch_,
                     "Also find clips played a little faster or slower: try speed factors and report the best");
        addSpeedGridOptions(app, speedRangePercent_, speedStepPercent_);
        app.add_flag("--more-phases", morePhases_,
                     "A clip whose answer lies near the threshold is matched again with its frames shifted by\n"
                     "a quarter hop and more: noisy clips are found more often, but so is music that shares\n"
                     "material with an indexed track (docs/robustness.md)");
        // The flag is negative but the setting it feeds is positive: execute inverts it, so
        // checking is on unless this is given.
        app.add_flag("--no-verify", noVerify_,
                     "Do not check a best score below the threshold (just below it, or lower but far above the\n"
                     "next offset's) against the indexed track's audio (its file, read from the path the index\n"
                     "keeps; docs/robustness.md)");
        app.add_option("--clip-seconds", clipSeconds_,
                       "Seconds of each clip's start that are read and identified; the rest is not read "
                       "(a note says so), which keeps an endless input bounded")
            ->check(finiteRange(1, 3600))
            ->capture_default_str();
        app.footer(
            "Score: the number of the clip's records aligned with the track at the offset. Offset: where the\n"
            "clip starts inside the track, in seconds. Confidence: 0..1, 0.5 at the threshold, lower when\n"
            "another offset (of the same or another track) scores close: those are listed as alternatives.\n"
            "--top lists offsets best first, so a repeated passage may name one track twice. A clip with\n"
            "too few records to be identified says so.\n"
            "Exit status: 0 every clip matched, 3 some clip had no match, 1 some clip could not be read or the\n"
            "index could not be used (e.g. another rate), 2 usage error.");
    }

    int execute(const CommandIo& io) override {
        // Rate 0 stands for "not asked for": without -r the index's own rate is accepted, while -r
        // 16000 passes 16000 and an index at another rate is refused.
        const auto store = openIndexOrReport({.path = db_, .rate = rate_->count() ? rateValue_ : 0, .readOnly = true}, io.err);
        if (!store) return kExitSomeFailed;
        const auto writer = makeMatchWriter(format_, io.out);
        // The speed range and step are passed on even without --speed-search. The index's total
        // seconds are asked for once here rather than for each clip, since the default threshold
        // depends on the index's size.
        const IdentifyOptions options{.top = top_,
                                      .threshold = threshold_,
                                      .raw = raw_,
                                      .timing = timing_,
                                      .speedSearch = speedSearch_,
                                      .morePhases = morePhases_,
                                      .verify = !noVerify_,
                                      .speedRangePercent = speedRangePercent_,
                                      .speedStepPercent = speedStepPercent_,
                                      .clipSeconds = clipSeconds_,
                                      .indexSeconds = store->stats().seconds};
        // One collector is lent to each clip in turn, which works because the clips are not
        // identified in parallel.
        index::LandmarkCollector collector;
        bool failed = false, unmatched = false;
        for (const std::string& clip : clips_) {
            const ClipAnswer answer = identifyClip(*store, clip, options, collector);
            if (answer.error) {
                io.err << "sonmark: " << answer.errorMessage << '\n';
                failed = true;
            } else {
                // A cut clip still counts as identified; the note changes neither the answer nor
                // the exit status.
                if (answer.clipCut)
                    io.err << "sonmark: note: " << clip << ": identified from its first " << clipSeconds_
                           << " s, the rest was not read (--clip-seconds)\n";
                // Only clips that could be read get here, so an unreadable clip counts as failed
                // and not also as unmatched.
                unmatched = unmatched || answer.result.matches.empty();
            }
            // Failed clips are written too, so the writer receives one answer per clip, in
            // command-line order.
            writer->write(answer);
            // Flushing after each clip lets a reader at the other end of a pipe see an answer
            // before the next clip is decoded.
            io.out.flush();
        }
        // A stream's error state stays set once a write fails, so one test after the loop covers
        // all the clips.
        if (!io.out) {
            io.err << "sonmark: cannot write to standard output\n";
            return kExitSomeFailed;
        }
        // Failure outranks a missing match: with one clip matched, one unmatched and one
        // unreadable, the status is 1, not 3.
        return failed ? kExitSomeFailed : unmatched ? kExitNoMatch : kExitOk;
    }

private:
    std::string db_;
    std::vector<std::string> clips_;
    int top_ = 1;
    std::string format_ = "text";
    CLI::Option* rate_ = nullptr;
    int rateValue_ = 0;
    bool raw_ = false;
    int threshold_ = 0;
    bool timing_ = false;
    bool speedSearch_ = false;
    bool morePhases_ = false;
    bool noVerify_ = false;
    double speedRangePercent_ = 3;
    double speedStepPercent_ = 0.5;
    double clipSeconds_ = kDefaultClipSeconds;
};

}  // namespace

std::unique_ptr<Command> makeIdentifyCommand() { return std::make_unique<IdentifyCommand>(); }

}  // namespace sonmark::cli
