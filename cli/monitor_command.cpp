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
#include "index/speed_search.h"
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
        app.add_flag("--speed-search", speedSearch_,
                     "Also find tracks played a little faster or slower: the stream is fingerprinted once per\n"
                     "speed factor and the best answer kept (costs about one pass per factor)");
        addSpeedGridOptions(app, speedRangePercent_, speedStepPercent_);
        app.add_option("--report-unknown", unknownSeconds_,
                       "Also report stretches of at least this many seconds in which no indexed track was recognised")
            ->check(finiteRange(0.5, 3600.0));
        app.footer(
            "Prints a start line when a track is recognised (where it started in the stream and in the track,\n"
            "the window's score, and the stream time when it was recognised) and an end line when the stream\n"
            "moves on (segment bounds in the stream and in the track, best score), about 2 s after the track\n"
            "stops; should the same playback come back (a quiet passage lost in noise), a resume line\n"
            "withdraws that end. With --report-unknown, an unknown line for each long stretch nothing matched. With\n"
            "--speed-search, the speed the stream plays the track at. Positions in seconds.\n"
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
                                    .threshold = threshold_,
                                    .speeds = speedSearch_ ? index::speedFactors({.maxChange = speedRangePercent_ / 100,
                                                                                  .step = speedStepPercent_ / 100})
                                                           : std::vector<double>{},
                                    .unknownSeconds = unknownSeconds_},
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
        char factor[32];
        std::snprintf(factor, sizeof factor, "%.3f", e.speed);
        const std::string speed = speedSearch_ ? std::string(", speed ") + factor : "";
        if (format_ == "json") {
            io.out << monitorEventJson(e, t) << '\n';
        } else if (e.kind == index::SegmentEvent::Kind::kUnknown) {
            io.out << "[" << seconds(e.reportedAt) << "] unknown stream " << seconds(e.streamStart) << "-"
                   << seconds(e.streamEnd) << " s: no indexed track recognised\n";
        } else if (e.kind == index::SegmentEvent::Kind::kResume) {
            io.out << "[" << seconds(e.reportedAt) << "] resume stream " << seconds(e.streamStart) << " s = track "
                   << e.track << " at " << seconds(e.trackStart) << " s goes on (the end above was early), score "
                   << e.score << speed << "  " << textField(t.meta.path) << '\n';
        } else if (start) {
            io.out << "[" << seconds(e.reportedAt) << "] start  stream " << seconds(e.streamStart)
                   << " s = track " << e.track << " at " << seconds(e.trackStart) << " s, score " << e.score
                   << speed << "  " << textField(t.meta.path) << '\n';
        } else {
            io.out << "[" << seconds(e.reportedAt) << "] end    stream " << seconds(e.streamStart) << "-"
                   << seconds(e.streamEnd) << " s = track " << e.track << " at " << seconds(e.trackStart) << "-"
                   << seconds(e.trackEnd) << " s, best score " << e.score << speed << "  " << textField(t.meta.path) << '\n';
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
    double stepSeconds_ = 0.5;
    int threshold_ = 0;
    bool speedSearch_ = false;
    double speedRangePercent_ = 3;
    double speedStepPercent_ = 0.5;
    double unknownSeconds_ = 0;
};

}  // namespace

std::unique_ptr<Command> makeMonitorCommand() { return std::make_unique<MonitorCommand>(); }

}  // namespace sonmark::cli
