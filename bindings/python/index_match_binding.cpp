// Identification from Python: a clip (file or int16 samples) matched against
// the index as `sonmark identify` matches it, optionally across a grid of
// speed factors as `identify --speed-search` does, and the index's tracks.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_landmarks.h"
#include "audio/read_samples.h"
#include "audio/sample_limit.h"
#include "audio/speed_resample.h"
#include "index/landmark_collector.h"
#include "index/matcher.h"
#include "index/speed_search.h"
#include "index_store.h"
#include "python_path.h"
#include "sample_array.h"

namespace sonmark::python {
namespace {

struct MatchRequest {
    int top = 1;
    int threshold = 0;  // 0: the tool's default for the rate
    bool raw = false;
    std::optional<index::SpeedSearchOptions> speeds;  // none: a plain match
};

struct FoundMatch {
    index::MatchCandidate candidate;
    index::TrackInfo track;
};

struct Found {
    std::vector<FoundMatch> matches;
    double speed = 1.0;
};

bool within(double x, double low, double high) { return x >= low && x <= high; }  // false for NaN

MatchRequest matchRequest(int top, int threshold, bool raw, bool speedSearch, double rangePercent,
                          double stepPercent) {
    if (top < 1) throw py::value_error("top must be 1 or more, got " + std::to_string(top));
    if (threshold < 0)
        throw py::value_error("threshold must be 0 (the default) or more, got " + std::to_string(threshold));
    MatchRequest request{.top = top, .threshold = threshold, .raw = raw, .speeds = std::nullopt};
    if (!speedSearch) return request;
    // The ranges of the tool's --speed-range and --speed-step.
    if (!within(rangePercent, 0, 10))
        throw py::value_error("speed_range must be 0 to 10 (percent), got " + std::to_string(rangePercent));
    if (!within(stepPercent, 0.05, 5))
        throw py::value_error("speed_step must be 0.05 to 5 (percent), got " + std::to_string(stepPercent));
    request.speeds = index::SpeedSearchOptions{.maxChange = rangePercent / 100, .step = stepPercent / 100};
    return request;
}

// Called with the GIL released. With speed search, the clip's samples are
// resampled and fingerprinted at each factor tried, inside the store's lock.
Found match(IndexStore& index, std::span<const int16_t> samples, const std::vector<index::Landmark>* landmarks,
            const MatchRequest& request) {
    const index::MatchOptions options{.top = request.top, .threshold = request.threshold};
    return index.withStore([&](index::FingerprintStore& store) {
        Found found;
        index::MatchResult result;
        if (request.speeds) {
            index::LandmarkCollector collector;
            const index::SpeedMatchResult best = index::matchAcrossSpeeds(
                store,
                [&](double speed) {
                    collector.reset();
                    collector.feed(audio::undoSpeedChange(samples, index.rate(), speed));
                    collector.completeTail();  // as `sonmark identify` does
                    return collector.landmarks();
                },
                options, *request.speeds, index.rate());
            result = best.result;
            found.speed = best.speed;
        } else {
            result = index::matchLandmarks(store, *landmarks, options, index.rate());
        }
        for (const index::MatchCandidate& m : result.matches) {
            const auto track = store.track(m.track);
            found.matches.push_back({m, track ? *track : index::TrackInfo{m.track, {}, 0}});
        }
        return found;
    });
}

py::list toPython(const Found& found) {
    py::list out;
    for (const FoundMatch& f : found.matches) {
        py::dict d;
        d["track"] = f.track.id;
        d["path"] = pathText(f.track.meta.path);
        d["title"] = tagText(f.track.meta.title);
        d["artist"] = tagText(f.track.meta.artist);
        d["offset_seconds"] = f.candidate.offsetSeconds;
        d["score"] = f.candidate.score;
        d["confidence"] = f.candidate.confidence;
        d["speed"] = found.speed;
        out.append(d);
    }
    return out;
}

py::list matchFile(IndexStore& index, const py::object& clipObject, int top, int threshold, bool raw,
                   bool speedSearch, double rangePercent, double stepPercent, double clipSeconds) {
    const std::string clip = pathArgument(clipObject);
    const MatchRequest request = matchRequest(top, threshold, raw, speedSearch, rangePercent, stepPercent);
    // The range of the tool's --clip-seconds.
    if (!within(clipSeconds, 1, 3600))
        throw py::value_error("clip_seconds must be 1 to 3600, got " + std::to_string(clipSeconds));
    Found found;
    {
        py::gil_scoped_release unlocked;
        index.requireOpen();  // before the work of decoding
        // Only the clip's start is read, as the tool reads it.
        audio::SampleLimit source(audio::openAudioSource(clip, {.rate = index.rate(), .raw = raw}),
                                  static_cast<uint64_t>(clipSeconds * index.rate()));
        if (request.speeds) {
            const std::vector<int16_t> samples = audio::readAllSamples(source);
            found = match(index, samples, nullptr, request);
        } else {
            index::LandmarkCollector collector;
            audio::readAudioLandmarks(source, collector);
            collector.completeTail();  // as `sonmark identify` does
            const std::vector<index::Landmark> landmarks = collector.landmarks();
            found = match(index, {}, &landmarks, request);
        }
    }
    return toPython(found);
}

py::list matchSamples(IndexStore& index, const py::object& samplesObject, int top, int threshold,
                      bool speedSearch, double rangePercent, double stepPercent) {
    const std::span<const int16_t> samples = sampleView(samplesObject);
    const MatchRequest request = matchRequest(top, threshold, false, speedSearch, rangePercent, stepPercent);
    Found found;
    {
        py::gil_scoped_release unlocked;
        index.requireOpen();
        if (request.speeds) {
            found = match(index, samples, nullptr, request);
        } else {
            index::LandmarkCollector collector;
            collector.feed(samples);
            collector.completeTail();
            const std::vector<index::Landmark> landmarks = collector.landmarks();
            found = match(index, {}, &landmarks, request);
        }
    }
    return toPython(found);
}

py::list tracks(IndexStore& index) {
    std::vector<index::TrackInfo> all;
    {
        py::gil_scoped_release unlocked;
        all = index.withStore([](index::FingerprintStore& store) { return store.tracks(); });
    }
    py::list out;
    for (const index::TrackInfo& t : all) out.append(IndexStore::trackFields(t));
    return out;
}

}  // namespace

void bindIndexMatch(py::class_<IndexStore>& index) {
    index
        .def("match_file", &matchFile, py::arg("path"), py::arg("top"), py::arg("threshold"), py::arg("raw"),
             py::arg("speed_search"), py::arg("speed_range"), py::arg("speed_step"), py::arg("clip_seconds"))
        .def("match_samples", &matchSamples, py::arg("samples"), py::arg("top"), py::arg("threshold"),
             py::arg("speed_search"), py::arg("speed_range"), py::arg("speed_step"))
        .def("tracks", &tracks);
}

}  // namespace sonmark::python
