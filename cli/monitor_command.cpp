#include "monitor_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio/audio_source.h"
#include "audio/speed_resample.h"
#include "exit_codes.h"
#include "index/landmark_stream.h"
#include "index/matcher.h"
#include "index/speed_search.h"
#include "index/stream_monitor.h"
#include "index_store_open.h"

namespace sonmark::cli {
namespace {

// Blocks of a quarter second at 8000 Hz: short enough that every step sees
// the records of the audio before it, long enough to keep calls cheap.
constexpr size_t kBlockSamples = 2048;

// After the stream ends, this much silence lets the library complete the
// records of the last frames (it waits for their pairing look-ahead).
constexpr size_t kFlushSamples = 48 * index::kHopSamples;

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
            ->check(CLI::Range(2.0, 60.0))
            ->capture_default_str();
        app.add_option("--step", stepSeconds_, "Seconds between two matches of the window")
            ->check(CLI::Range(0.1, 10.0))
            ->capture_default_str();
        app.add_option("--threshold", threshold_, "Least window score of a match (default: as identify)")
            ->check(CLI::Range(1, 1000000));
        app.add_flag("--speed-search", speedSearch_,
                     "Also find tracks played a little faster or slower: fingerprint the stream once per speed\n"
                     "factor and keep the best (costs about one pass per factor)");
        app.add_option("--speed-range", speedRangePercent_, "Speed search: the largest change tried, in percent")
            ->check(CLI::Range(0.0, 10.0))
            ->capture_default_str();
        app.add_option("--speed-step", speedStepPercent_, "Speed search: the grid step, in percent")
            ->check(CLI::Range(0.05, 5.0))
            ->capture_default_str();
        app.add_option("--report-unknown", unknownSeconds_,
                       "Also report stretches of at least this many seconds where no indexed track was recognised")
            ->check(CLI::Range(0.5, 3600.0));
        app.footer(
            "Prints a start line when a track is recognised (where it started in the stream and in the track,\n"
            "the window's score, and the stream time when it was recognised) and an end line when the stream\n"
            "moves on (segment bounds in the stream and in the track, best score), about 2-3 s after the\n"
            "track stops. With --report-unknown, an unknown line for each long stretch nothing matched.\n"
            "Positions in seconds.\n"
            "Exit status: 0 the stream was read to its end, 1 it or the index could not be read, 2 usage.");
    }

    int execute(const CommandIo& io) override {
        const auto store = openIndexOrReport({.path = db_, .rate = rate_->count() ? rateValue_ : 0}, io.err);
        if (!store) return kExitSomeFailed;
        const int rate = store->settings().sampleRate;
        try {
            const auto source = audio::openAudioSource(input_, {.rate = rate, .raw = raw_});
            std::vector<double> speeds = {1.0};
            if (speedSearch_)
                speeds = index::speedFactors({.maxChange = speedRangePercent_ / 100, .step = speedStepPercent_ / 100});
            index::StreamMonitor monitor(*store, {.sampleRate = rate,
                                                  .windowSeconds = windowSeconds_,
                                                  .stepSeconds = stepSeconds_,
                                                  .threshold = threshold_,
                                                  .speeds = speeds,
                                                  .unknownSeconds = unknownSeconds_});
            // One fingerprinted copy of the stream per speed factor.
            struct Lane {
                std::unique_ptr<audio::StreamingSpeedUndo> undo;
                index::LandmarkStream stream;
            };
            std::vector<Lane> lanes(speeds.size());
            for (size_t k = 0; k < speeds.size(); ++k)
                lanes[k].undo = std::make_unique<audio::StreamingSpeedUndo>(rate, speeds[k]);
            std::vector<int16_t> block(kBlockSamples), resampled;
            std::vector<index::Landmark> records;
            uint64_t frames = 0, samples = 0;
            const auto feedLanes = [&](std::span<const int16_t> input, bool last) {
                for (size_t k = 0; k < lanes.size(); ++k) {
                    resampled.clear();
                    lanes[k].undo->feed(input, resampled);
                    records.clear();
                    lanes[k].stream.feed(resampled, records);
                    if (last) {
                        // The flush completes records of the stream's last frames only.
                        const uint64_t laneFrames = completedFrames(
                            static_cast<uint64_t>(std::llround(static_cast<double>(samples) * speeds[k])));
                        std::erase_if(records, [&](const index::Landmark& l) { return l.frame >= laneFrames; });
                    }
                    monitor.addRecords(k, records);
                }
            };
            while (const size_t n = source->read(block)) {
                samples += n;
                feedLanes(std::span<const int16_t>(block.data(), n), false);
                frames = completedFrames(samples);
                print(monitor.advance(frames), *store, io);
            }
            feedLanes(std::vector<int16_t>(kFlushSamples, 0), true);
            print(monitor.advance(frames), *store, io);
            print(monitor.finish(), *store, io);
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
    static uint64_t completedFrames(uint64_t samples) {
        return samples < 2048 ? 0 : (samples - 2048) / index::kHopSamples + 1;
    }

    const index::TrackInfo& trackInfo(index::FingerprintStore& store, int64_t id) {
        auto it = tracks_.find(id);
        if (it == tracks_.end()) {
            const auto t = store.track(id);
            it = tracks_.emplace(id, t ? *t : index::TrackInfo{id, {}, 0}).first;
        }
        return it->second;
    }

    void print(const std::vector<index::SegmentEvent>& events, index::FingerprintStore& store,
               const CommandIo& io) {
        for (const index::SegmentEvent& e : events) {
            if (e.kind == index::SegmentEvent::Kind::kUnknown) {
                if (format_ == "json") {
                    const nlohmann::json j{{"event", "unknown"},
                                           {"stream_start", e.streamStart},
                                           {"stream_end", e.streamEnd},
                                           {"reported_at", e.reportedAt}};
                    io.out << j.dump() << '\n';
                } else {
                    io.out << "[" << seconds(e.reportedAt) << "] unknown stream " << seconds(e.streamStart) << "-"
                           << seconds(e.streamEnd) << " s: no indexed track recognised\n";
                }
                io.out.flush();
                continue;
            }
            const index::TrackInfo& t = trackInfo(store, e.track);
            const bool start = e.kind == index::SegmentEvent::Kind::kStart;
            char factor[32];
            std::snprintf(factor, sizeof factor, "%.3f", e.speed);
            const std::string speed = speedSearch_ ? std::string(", speed ") + factor : "";
            if (format_ == "json") {
                nlohmann::json j{{"event", start ? "start" : "end"},
                                 {"track", e.track},
                                 {"path", t.meta.path},
                                 {"title", t.meta.title},
                                 {"artist", t.meta.artist},
                                 {"stream_start", e.streamStart},
                                 {"track_start", e.trackStart},
                                 {"score", e.score},
                                 {"reported_at", e.reportedAt}};
                if (!start) {
                    j["stream_end"] = e.streamEnd;
                    j["track_end"] = e.trackEnd;
                }
                if (speedSearch_) j["speed"] = e.speed;
                io.out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
            } else if (start) {
                io.out << "[" << seconds(e.reportedAt) << "] start  stream " << seconds(e.streamStart)
                       << " s = track " << e.track << " at " << seconds(e.trackStart) << " s, score "
                       << e.score << speed << "  " << t.meta.path << '\n';
            } else {
                io.out << "[" << seconds(e.reportedAt) << "] end    stream " << seconds(e.streamStart) << "-"
                       << seconds(e.streamEnd) << " s = track " << e.track << " at " << seconds(e.trackStart)
                       << "-" << seconds(e.trackEnd) << " s, best score " << e.score << speed << "  " << t.meta.path
                       << '\n';
            }
            io.out.flush();
        }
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
    bool speedSearch_ = false;
    double speedRangePercent_ = 3;
    double speedStepPercent_ = 0.5;
    double unknownSeconds_ = 0;
    std::map<int64_t, index::TrackInfo> tracks_;
};

}  // namespace

std::unique_ptr<Command> makeMonitorCommand() { return std::make_unique<MonitorCommand>(); }

}  // namespace sonmark::cli
