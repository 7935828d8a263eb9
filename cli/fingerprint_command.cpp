/*
 * Turns each input into fingerprint records on the output, one after another, with one writer and
 * one fingerprinter for the whole run. configure binds the options to fields, the parser checks
 * and fills them, and execute then reads them, so it relies on a successful parse. An input that
 * cannot be opened or breaks off is reported and counted while the loop goes on; output that
 * cannot be written ends the run.
 */
#include "fingerprint_command.h"

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "audio/analysis_rate.h"
#include "audio/audio_source.h"
#include "exit_codes.h"
#include "progress_meter.h"
#include "record_writer.h"
#include "audio/stream_fingerprinter.h"

namespace sonmark::cli {
namespace {

class FingerprintCommand final : public Command {
public:
    const char* name() const override { return "fingerprint"; }
    const char* summary() const override { return "Print the fingerprint records of audio files"; }

    void configure(CLI::App& app) override {
        app.add_option("files", inputs_, "Audio files (any format FFmpeg reads); - is standard input")
            ->required();
        app.add_option("-f,--format", format_, "Output: text, json (JSON Lines), csv or binary (6-byte records)")
            ->check(CLI::IsMember({"text", "json", "csv", "binary"}))
            ->capture_default_str();
        app.add_option("-r,--rate", rate_,
                       "Analysis rate in Hz: audio is resampled to it; with --raw it only sets the times shown")
            ->check(CLI::Range(1000, 384000))
            ->capture_default_str();
        app.add_flag("--raw", raw_, "Read signed 16-bit little-endian mono samples as they are");
        app.footer(
            "Each file is a stream of its own. Records go to standard output, messages to standard error.\n"
            "Exit status: 0 all files fingerprinted, 1 some files failed, 2 usage error.");
    }

    int execute(const CommandIo& io) override {
        // The IsMember check in configure limits format_ to the four known names, which is what
        // allows the result to be dereferenced here.
        const auto writer = makeRecordWriter(*parseOutputFormat(format_), io.out,
                                             {.rate = rate_, .manyFiles = inputs_.size() > 1});
        audio::StreamFingerprinter fingerprinter;
        ProgressMeter meter(io.err, io.errIsTerminal, inputs_.size());
        // The progress line is cleared first, or the message would be written into it.
        const auto complain = [&](const std::string& message) {
            meter.clear();
            io.err << "sonmark: " << message << '\n';
        };
        size_t failures = 0;
        double secondsBefore = 0;  // audio of the files already done
        for (size_t i = 0; i < inputs_.size(); ++i) {
            FileReport report;
            report.path = inputs_[i];
            std::unique_ptr<audio::AudioSource> source;
            try {
                source = audio::openAudioSource(inputs_[i], {.rate = rate_, .raw = raw_});
            } catch (const audio::AudioSourceError& e) {
                complain(e.what());
                report.error = e.reason();
                // No beginFile came before this: a file that never opened gives the writer only
                // its report.
                writer->endFile(report);
                ++failures;
                continue;
            }
            // Points into source, which lives until the end of this round and so past endFile.
            report.metadata = &source->metadata();
            writer->beginFile(inputs_[i]);
            const audio::StreamResult result = fingerprinter.run(
                *source, [&](const audio::FingerprintRecord& r) { writer->record(r); },
                [&](uint64_t samples) { meter.update(i, secondsBefore + static_cast<double>(samples) / rate_); });
            // Samples read before an error count too. At rate 8000, a file of 80000 samples moves
            // the next one's progress on by 10 s.
            secondsBefore += static_cast<double>(result.samples) / rate_;
            report.samples = result.samples;
            report.records = result.records;
            // Records found before the break have already been written and stay in the output; the
            // report carries both their count and the error.
            if (result.error) {
                complain(result.error->what());
                report.error = result.error->reason();
                ++failures;
            }
            writer->endFile(report);
            // Flushing brings a write error out now, so the check below sees it before another
            // file is decoded.
            io.out.flush();
            if (!io.out) {
                complain("cannot write to standard output");
                return kExitSomeFailed;
            }
        }
        return failures == 0 ? kExitOk : kExitSomeFailed;
    }

private:
    std::vector<std::string> inputs_;
    std::string format_ = "text";
    int rate_ = audio::kDefaultAnalysisRate;
    bool raw_ = false;
};

}  // namespace

std::unique_ptr<Command> makeFingerprintCommand() { return std::make_unique<FingerprintCommand>(); }

}  // namespace sonmark::cli
