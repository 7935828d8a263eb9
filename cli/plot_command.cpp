#include "plot_command.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "audio/analysis_rate.h"
#include "audio/audio_source.h"
#include "audio/query_landmarks.h"
#include "audio/sample_limit.h"
#include "clip_identifier.h"
#include "exit_codes.h"
#include "index/matcher.h"
#include "index/module_loader.h"
#include "index_store_open.h"
#include "plot/picture_module.h"

namespace sonmark::cli {
namespace {

constexpr double kDefaultExcerptSeconds = 20;
// Bounds the memory of the model (a few tens of MB); far more frames than a
// picture has pixel columns.
constexpr int64_t kMaxExcerptFrames = 2048;

std::string fileName(const std::string& path) {
    return path == "-" ? "standard input" : std::filesystem::path(path).filename().string();
}

class PlotCommand final : public Command {
public:
    const char* name() const override { return "plot"; }
    const char* summary() const override { return "Draw a file's spectrogram, peaks and pairs, or a match, as PNG"; }

    void configure(CLI::App& app) override {
        app.add_option("file", file_, "Audio file to draw (any format FFmpeg reads); - is standard input");
        app.add_option("-o,--output", output_, "PNG file to write; - is standard output")->required();
        from_ = app.add_option("--from", fromSeconds_, "Start of the excerpt in seconds (default 0)");
        to_ = app.add_option("--to", toSeconds_, "End of the excerpt in seconds (default 20 s after --from)");
        app.add_option("--match", clip_, "Clip to match against the index instead: draws the offset votes");
        app.add_option("--db", db_, "Index file (with --match)");
        rate_ = app.add_option("-r,--rate", rateValue_,
                               "Analysis rate in Hz (default 8000, or the index's with --match)")
                    ->check(CLI::Range(1000, 384000));
        app.add_flag("--raw", raw_, "Read signed 16-bit little-endian mono samples at the analysis rate");
        app.add_option("--threshold", threshold_,
                       "Least score of a match (default: the one identify chooses for the clip)")
            ->check(CLI::Range(1, 1000000));
        app.add_option("--width", width_, "Picture width in pixels")->check(CLI::Range(480, 8000))->capture_default_str();
        height_ = app.add_option("--height", heightValue_, "Picture height in pixels (default 700, 900 with --match)")
                      ->check(CLI::Range(360, 8000));
        app.footer(
            "sonmark plot FILE -o out.png [--from S --to S]: the excerpt's spectrogram (dB), its spectral peaks and\n"
            "its anchor-to-target pairs, exactly as the fingerprinter finds them; at most " +
            std::to_string(kMaxExcerptFrames) +
            " frames (about 2 minutes at 8000 Hz).\n"
            "sonmark plot --match CLIP --db DB -o out.png: the votes per offset for the clip's best track, the\n"
            "winning offset, and the clip's and the track's aligned records; the clip is read and matched as\n"
            "identify reads and matches it (its first " + std::to_string(static_cast<int>(kDefaultClipSeconds)) +
            " s), so the picture shows identify's answer.\n"
            "Exit status: 0 picture written, 1 a file could not be read or written, 2 usage error,\n"
            "3 with --match: the picture is written but the clip matched no track.");
    }

    int execute(const CommandIo& io) override {
        const auto usage = [&](const std::string& message) {
            io.err << "sonmark plot: " << message << '\n';
            return kExitUsage;
        };
        const int height = height_->count() ? heightValue_ : clip_.empty() ? 700 : 900;
        if (!clip_.empty()) {
            if (!file_.empty()) return usage("give either FILE or --match CLIP, not both");
            if (db_.empty()) return usage("--match needs --db");
            if (from_->count() || to_->count()) return usage("--from and --to draw an excerpt of FILE, not a match");
            return plotMatch(io, height);
        }
        if (file_.empty()) return usage("give FILE, or --match CLIP with --db");
        if (!db_.empty()) return usage("--db goes with --match");
        if (!(fromSeconds_ >= 0) || !std::isfinite(fromSeconds_))
            return usage("bad range: --from must be 0 or more");
        if (to_->count() && !(toSeconds_ > fromSeconds_ && std::isfinite(toSeconds_)))
            return usage("bad range: --to must be later than --from");
        return plotFile(io, height, usage);
    }

private:
    template <class Usage>
    int plotFile(const CommandIo& io, int height, const Usage& usage) {
        const int rate = rate_->count() ? rateValue_ : audio::kDefaultAnalysisRate;
        const double to = to_->count() ? toSeconds_ : fromSeconds_ + kDefaultExcerptSeconds;
        const double framesPerSecond = static_cast<double>(rate) / 512;
        if ((to - fromSeconds_) * framesPerSecond > kMaxExcerptFrames)
            return usage("bad range: at most " + std::to_string(static_cast<int>(kMaxExcerptFrames / framesPerSecond)) +
                         " s at " + std::to_string(rate) + " Hz");
        // Frames whose centre may fall inside the excerpt, on either grid.
        const auto firstFrame = std::max<int64_t>(0, static_cast<int64_t>(std::floor((fromSeconds_ * rate - 1280) / 512)));
        const auto endFrame = static_cast<int64_t>(std::ceil((to * rate - 1024) / 512)) + 1;

        const plot::PictureModule* pictures = loadPictures(io);
        if (pictures == nullptr) return kExitSomeFailed;
        std::vector<int16_t> samples;
        try {
            const auto source = audio::openAudioSource(file_, {.rate = rate, .raw = raw_});
            const auto needed = static_cast<size_t>(pictures->samplesNeeded(endFrame));
            std::vector<int16_t> block(1 << 15);
            while (samples.size() < needed) {
                const size_t n = source->read(block);
                if (n == 0) break;
                samples.insert(samples.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(n));
            }
        } catch (const audio::AudioSourceError& e) {
            io.err << "sonmark: " << e.what() << '\n';
            return kExitSomeFailed;
        }
        if (samples.empty()) {
            io.err << "sonmark: " << file_ << ": no audio samples to draw\n";
            return kExitSomeFailed;
        }
        const double length = static_cast<double>(samples.size()) / rate;
        if (fromSeconds_ >= length) {
            char text[160];
            std::snprintf(text, sizeof text, "bad range: --from %.3g s lies beyond the end of the audio (%.3g s)",
                          fromSeconds_, length);
            return usage(text);
        }
        const std::string png = pictures->constellationPng(
            samples, firstFrame, endFrame, width_, height,
            {.title = fileName(file_), .rate = rate, .fromSeconds = fromSeconds_, .toSeconds = std::min(to, length)});
        return write(io, png) ? kExitOk : kExitSomeFailed;
    }

    int plotMatch(const CommandIo& io, int height) {
        const plot::PictureModule* pictures = loadPictures(io);
        if (pictures == nullptr) return kExitSomeFailed;
        const auto store = openIndexOrReport({.path = db_, .rate = rate_->count() ? rateValue_ : 0, .readOnly = true}, io.err);
        if (!store) return kExitSomeFailed;
        plot::MatchView view;
        try {
            view = clipMatchView(*store, clip_, raw_, threshold_);
        } catch (const audio::AudioSourceError& e) {
            io.err << "sonmark: " << e.what() << '\n';
            return kExitSomeFailed;
        }
        if (!write(io, pictures->matchPng(view, width_, height))) return kExitSomeFailed;
        return !view.trackName.empty() && view.score >= view.threshold ? kExitOk : kExitNoMatch;
    }

    // Before anything is decoded: a missing module is said at once.
    static const plot::PictureModule* loadPictures(const CommandIo& io) {
        try {
            return &plot::pictureModule();
        } catch (const index::ModuleLoadError& e) {
            io.err << "sonmark: " << e.what() << '\n';
            return nullptr;
        }
    }

    bool write(const CommandIo& io, const std::string& png) {
        try {
            if (output_ == "-") {
                io.out.write(png.data(), static_cast<std::streamsize>(png.size()));
                return true;
            }
            std::ofstream file(output_, std::ios::binary | std::ios::trunc);
            if (!file) throw std::runtime_error(std::strerror(errno));
            file.write(png.data(), static_cast<std::streamsize>(png.size()));
            if (!file.flush()) throw std::runtime_error(std::strerror(errno));
            return true;
        } catch (const std::exception& e) {
            io.err << "sonmark: cannot write " << output_ << ": " << e.what() << '\n';
            return false;
        }
    }

    std::string file_;
    std::string output_;
    CLI::Option* from_ = nullptr;
    CLI::Option* to_ = nullptr;
    double fromSeconds_ = 0;
    double toSeconds_ = 0;
    std::string clip_;
    std::string db_;
    CLI::Option* rate_ = nullptr;
    int rateValue_ = 0;
    bool raw_ = false;
    int threshold_ = 0;
    int width_ = 1200;
    CLI::Option* height_ = nullptr;
    int heightValue_ = 0;
};

}  // namespace

void addBestTrack(index::FingerprintStore& store, plot::MatchView& view, int threshold, double indexSeconds) {
    // The best track whatever its score: the picture shows why a clip did
    // not match as well as why it did. The candidates do not depend on the
    // threshold, so the best is identify's; the threshold drawn is the one
    // identify applies to the clip.
    const index::MatchResult result =
        index::matchLandmarks(store, view.clipLandmarks, {.top = 1, .threshold = 1}, view.rate);
    view.threshold = threshold > 0 ? threshold
                                   : index::scoreThreshold(view.rate, result.votes,
                                                           indexSeconds > 0 ? indexSeconds : store.stats().seconds);
    if (result.matches.empty()) return;
    const index::MatchCandidate& best = result.matches.front();
    view.offsetFrames = best.offsetFrames;
    view.score = best.score;
    view.votes = index::trackVotes(store, view.clipLandmarks, best.track);
    const auto track = store.track(best.track);
    view.trackName = track ? (!track->meta.title.empty() ? track->meta.title : fileName(track->meta.path))
                           : "track " + std::to_string(best.track);
}

plot::MatchView clipMatchView(index::FingerprintStore& store, const std::string& clip, bool raw, int threshold) {
    plot::MatchView view;
    view.clipName = fileName(clip);
    view.rate = store.settings().sampleRate;
    audio::SampleLimit source(audio::openAudioSource(clip, {.rate = view.rate, .raw = raw}),
                              static_cast<uint64_t>(kDefaultClipSeconds * view.rate));
    index::LandmarkCollector collector;
    audio::QueryLandmarks query = audio::readQueryLandmarks(source, collector);
    view.clipLandmarks = std::move(query.records);
    view.clipSeconds = std::max(1.0, static_cast<double>(query.samples) / view.rate);
    addBestTrack(store, view, threshold, 0);
    return view;
}

std::unique_ptr<Command> makePlotCommand() { return std::make_unique<PlotCommand>(); }

}  // namespace sonmark::cli
