#include "monitor_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/audio_source.h"
#include "exit_codes.h"
#include "finite_range.h"
#include "text_field.h"
#include "index_store_open.h"
#include "monitor_session.h"

namespace sonmark::cli {
namespace {

// The size of the reads; the events do not depend on it.
constexpr size_t kBlockSamples = 2048;

std::string seconds(double s) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", s);
    return buffer;
}

class MonitorCommand final : public Command {
public:
    const char* name() const override { return "monitor"; }
    const char* summary() const override { return "Report the indexed tracks of a long stream as it plays"; }

    void configure(CLI::App& app) override {
        app.add_option("--db", db_, "Index: a SQLite file, postgresql://... or env:NAME")->required();
        app.add_option("stream", input_, "Audio file or - for standard input (any format FFmpeg reads)")
            ->capture_default_str();
        app.add_flag("--raw", raw_, "Read signed 16-bit little-endian mono samples at the index's rate");
        rate_ = app.add_option("-r,--rate", rateValue_, "Analysis rate in Hz (default: the index's)")
                    ->check(CLI::Range(1000, 384000));
        app.add_option("-f,--format", format_, "Output: text or json (JSON Lines)")
            ->check(CLI::IsMember({"text", "json"}))
            ->capture_default_str();
        app.add_option("--window", windowSeconds_, "Seconds of the stream matched at each step")
            ->check(finiteRange(2.0, 60.0))
            ->capture_default_str();
        app.add_option("--step", stepSeconds_, "Seconds between two matches of the window")
            ->check(finiteRange(0.1, 10.0))
            ->capture_default_str();
        app.add_option("--threshold", threshold_, "Least window score of a match (default: as identify)")
            ->check(CLI::Range(1, 1000000));
        app.footer(
            "Prints a start line when a track is recognised (where it started in the stream and in the track,\n"
            "the window's score, and the stream time when it was recognised) and an end line when the stream\n"
            "moves on (segment bounds in the stream and in the track, best score). Positions in seconds.\n"
            "Exit status: 0 the stream was read to its end, 1 it or the index could not be read, 2 usage.");
    }

    int execute(const CommandIo& io) override {
        const auto store = openIndexOrReport({.path = db_, .rate = rate_->count() ? rateValue_ : 0, .readOnly = true}, io.err);
        if (!store) return kExitSomeFailed;
        const int rate = store->settings().sampleRate;
        try {
            const auto source = audio::openAudioSource(input_, {.rate = rate, .raw = raw_});
            MonitorSession session(*store,
                                   {.sampleRate = rate,
                                    .windowSeconds = windowSeconds_,
                                    .stepSeconds = stepSeconds_,
                                    .threshold = threshold_},
                                   [&](const index::SegmentEvent& e, const index::TrackInfo& t) { print(e, t, io); });
            std::vector<int16_t> block(kBlockSamples);
            while (const size_t n = source->read(block)) session.feed(std::span<const int16_t>(block.data(), n));
            session.finish();
        } catch (const audio::AudioSourceError& e) {
            io.err << "sonmark: " << e.what() << '\n';
            return kExitSomeFailed;
        } catch (const index::StoreError& e) {
            io.err << "sonmark: " << e.what() << '\n';
            return kExitSomeFailed;
        }
        if (!io.out) {
            io.err << "sonmark: cannot write to standard output\n";
            return kExitSomeFailed;
        }
        return kExitOk;
    }

private:
    void print(const index::SegmentEvent& e, const index::TrackInfo& t, const CommandIo& io) {
        const bool start = e.kind == index::SegmentEvent::Kind::kStart;
        if (format_ == "json") {
            io.out << monitorEventJson(e, t) << '\n';
        } else if (start) {
            io.out << "[" << seconds(e.reportedAt) << "] start  stream " << seconds(e.streamStart)
                   << " s = track " << e.track << " at " << seconds(e.trackStart) << " s, score " << e.score
                   << "  " << textField(t.meta.path) << '\n';
        } else {
            io.out << "[" << seconds(e.reportedAt) << "] end    stream " << seconds(e.streamStart) << "-"
                   << seconds(e.streamEnd) << " s = track " << e.track << " at " << seconds(e.trackStart) << "-"
                   << seconds(e.trackEnd) << " s, best score " << e.score << "  " << textField(t.meta.path) << '\n';
        }
        io.out.flush();
    }

    std::string db_;
    std::string input_ = "-";
    bool raw_ = false;
    CLI::Option* rate_ = nullptr;
    int rateValue_ = 0;
    std::string format_ = "text";
    double windowSeconds_ = 10;
    double stepSeconds_ = 1;
    int threshold_ = 0;
};

}  // namespace

std::unique_ptr<Command> makeMonitorCommand() { return std::make_unique<MonitorCommand>(); }

}  // namespace sonmark::cli
