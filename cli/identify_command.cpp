#include "identify_command.h"

#include <CLI/CLI.hpp>
#include <ctime>
#include <string>
#include <vector>

#include "audio/audio_landmarks.h"
#include "exit_codes.h"
#include "index/speed_search.h"
#include "index_store_open.h"
#include "match_writer.h"
#include "audio/speed_resample.h"

namespace sonmark::cli {
namespace {

double threadCpuMilliseconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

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
        app.add_option("-f,--format", format_, "Output: text, json (JSON Lines) or csv")
            ->check(CLI::IsMember({"text", "json", "csv"}))
            ->capture_default_str();
        rate_ = app.add_option("-r,--rate", rateValue_,
                               "Analysis rate in Hz (default: the index's); another rate than the index's is refused")
                    ->check(CLI::Range(1000, 384000));
        app.add_flag("--raw", raw_, "Read signed 16-bit little-endian mono samples at the index's rate");
        app.add_option("--threshold", threshold_,
                       "Least score of a match (default: chosen for each clip from its length, the index's size and the\n"
                       "rate; " + std::to_string(index::kThresholdAt8000) + " for a 10 s clip at 8000 Hz)")
            ->check(CLI::Range(1, 1000000));
        app.add_flag("--timing", timing_, "Show the processor time spent on each clip");
        app.add_flag("--speed-search", speedSearch_,
                     "Also find clips played a little faster or slower: try speed factors and report the best");
        app.add_option("--speed-range", speedRangePercent_, "Speed search: the largest change tried, in percent")
            ->check(CLI::Range(0.0, 10.0))
            ->capture_default_str();
        app.add_option("--speed-step", speedStepPercent_, "Speed search: the grid step, in percent")
            ->check(CLI::Range(0.05, 5.0))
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
        const auto store = openIndexOrReport({.path = db_, .rate = rate_->count() ? rateValue_ : 0}, io.err);
        if (!store) return kExitSomeFailed;
        const int rate = store->settings().sampleRate;
        const double indexSeconds = store->stats().seconds;
        const auto writer = makeMatchWriter(format_, io.out);
        index::LandmarkCollector collector;
        bool failed = false, unmatched = false;
        for (const std::string& clip : clips_) {
            ClipAnswer answer;
            answer.clip = clip;
            const double start = threadCpuMilliseconds();
            try {
                double matchStart = 0;
                if (speedSearch_) {
                    const std::vector<int16_t> samples = readSamples(clip, rate);
                    matchStart = threadCpuMilliseconds();
                    const auto found = index::matchAcrossSpeeds(
                        *store,
                        [&](double speed) {
                            collector.reset();
                            collector.feed(audio::undoSpeedChange(samples, rate, speed));
                            collector.completeTail();
                            return collector.landmarks();
                        },
                        {.top = top_, .threshold = threshold_, .indexSeconds = indexSeconds},
                        {.maxChange = speedRangePercent_ / 100, .step = speedStepPercent_ / 100}, rate);
                    answer.result = found.result;
                    answer.speed = found.speed;
                } else {
                    audio::AudioLandmarks audio = audio::readAudioLandmarks(clip, {.rate = rate, .raw = raw_}, collector);
                    collector.completeTail();
                    audio.landmarks = collector.landmarks();
                    matchStart = threadCpuMilliseconds();
                    answer.result = index::matchLandmarks(*store, audio.landmarks,
                                                          {.top = top_, .threshold = threshold_, .indexSeconds = indexSeconds},
                                                          rate);
                }
                for (const auto& m : answer.result.matches) {
                    auto t = store->track(m.track);
                    answer.tracks.push_back(t ? *t : index::TrackInfo{m.track, {}, 0});
                }
                for (const auto& m : answer.result.alternatives) {
                    auto t = store->track(m.track);
                    answer.alternativeTracks.push_back(t ? *t : index::TrackInfo{m.track, {}, 0});
                }
                if (timing_) {
                    const double now = threadCpuMilliseconds();
                    answer.cpuMilliseconds = now - start;
                    answer.matchMilliseconds = now - matchStart;
                }
                unmatched = unmatched || answer.result.matches.empty();
            } catch (const audio::AudioSourceError& e) {
                io.err << "sonmark: " << e.what() << '\n';
                answer.error = e.reason();
                failed = true;
            }
            writer->write(answer);
            io.out.flush();
        }
        if (!io.out) {
            io.err << "sonmark: cannot write to standard output\n";
            return kExitSomeFailed;
        }
        return failed ? kExitSomeFailed : unmatched ? kExitNoMatch : kExitOk;
    }

private:
    std::vector<int16_t> readSamples(const std::string& clip, int rate) const {
        const auto source = audio::openAudioSource(clip, {.rate = rate, .raw = raw_});
        std::vector<int16_t> samples, block(1 << 15);
        while (const size_t n = source->read(block))
            samples.insert(samples.end(), block.begin(), block.begin() + static_cast<long>(n));
        return samples;
    }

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
    double speedRangePercent_ = 3;
    double speedStepPercent_ = 0.5;
};

}  // namespace

std::unique_ptr<Command> makeIdentifyCommand() { return std::make_unique<IdentifyCommand>(); }

}  // namespace sonmark::cli
