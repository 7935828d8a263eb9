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

#include "audio/query_landmarks.h"
#include "audio/read_samples.h"
#include "audio/sample_limit.h"
#include "audio/speed_resample.h"
#include "index/landmark_collector.h"
#include "index/matcher.h"
#include "index/speed_search.h"
#include "match_verifier.h"
#include "index_store.h"
#include "python_path.h"
#include "sample_array.h"

namespace sonmark::python {
namespace {

struct MatchRequest {
    int top = 1;
    int threshold = 0;  // 0: chosen for the clip, as the tool chooses it
    bool raw = false;
    std::optional<index::SpeedSearchOptions> speeds;  // none: a plain match
    bool verify = true;  // a best score just below the threshold is checked, as identify checks it
};

struct FoundMatch {
    index::MatchCandidate candidate;
    index::TrackInfo track;
};

// A clip's answer, with the fields `sonmark identify --format json` prints.
struct Found {
    index::MatchResult result;
    std::vector<FoundMatch> matches;       // of result.matches, with their tracks
    std::vector<FoundMatch> alternatives;  // of result.alternatives
    double speed = 1.0;
    std::optional<std::string> verified;   // cli::ClipAnswer's
};

bool within(double x, double low, double high) { return x >= low && x <= high; }  // false for NaN

MatchRequest matchRequest(int top, int threshold, bool raw, bool speedSearch, double rangePercent,
                          double stepPercent, bool verify) {
    if (top < 1) throw py::value_error("top must be 1 or more, got " + std::to_string(top));
    if (threshold < 0)
        throw py::value_error("threshold must be 0 (the default) or more, got " + std::to_string(threshold));
    // As the tool, no check with speed search.
    MatchRequest request{
        .top = top, .threshold = threshold, .raw = raw, .speeds = std::nullopt, .verify = verify && !speedSearch};
    if (!speedSearch) return request;
    // The ranges of the tool's --speed-range and --speed-step.
    if (!within(rangePercent, 0, 10))
        throw py::value_error("speed_range must be 0 to 10 (percent), got " + std::to_string(rangePercent));
    if (!within(stepPercent, 0.05, 5))
        throw py::value_error("speed_step must be 0.05 to 5 (percent), got " + std::to_string(stepPercent));
    request.speeds = index::SpeedSearchOptions{.maxChange = rangePercent / 100, .step = stepPercent / 100};
    return request;
}

std::vector<FoundMatch> withTracks(index::FingerprintStore& store, const std::vector<index::MatchCandidate>& candidates) {
    std::vector<FoundMatch> out;
    for (const index::MatchCandidate& m : candidates) out.push_back({m, index::listedTrack(store, m.track)});
    return out;
}

// Called with the GIL released. With speed search, the clip's samples are
// resampled and fingerprinted at each factor tried, inside the store's lock;
// with the check, the samples are those of the clip.
Found match(IndexStore& index, std::span<const int16_t> samples, const std::vector<index::Landmark>* landmarks,
            const MatchRequest& request) {
    return index.withStore([&](index::FingerprintStore& store) {
        const index::MatchOptions options{
            .top = request.top, .threshold = request.threshold, .indexSeconds = index.indexSeconds(store)};
        Found found;
        if (request.speeds) {
            index::LandmarkCollector collector;
            const index::SpeedMatchResult best = index::matchAcrossSpeeds(
                store,
                [&](double speed) {
                    return audio::queryLandmarks(audio::undoSpeedChange(samples, index.rate(), speed), collector);
                },
                options, *request.speeds, index.rate());
            found.result = best.result;
            found.speed = best.speed;
        } else {
            found.result = index::matchLandmarks(store, *landmarks, options, index.rate());
        }
        if (request.verify) {
            cli::ClipAnswer answer;
            answer.result = std::move(found.result);
            // The runner-up the check weighs is that of the records at their own speed.
            if (request.speeds && answer.result.matches.empty())
                answer.result.runnerUpScore =
                    index::matchLandmarks(store, *landmarks, options, index.rate()).runnerUpScore;
            cli::verifyBorderline(store, answer, samples, index.rate());
            found.result = std::move(answer.result);
            found.verified = std::move(answer.verified);
        }
        found.matches = withTracks(store, found.result.matches);
        found.alternatives = withTracks(store, found.result.alternatives);
        return found;
    });
}

py::list matchList(const std::vector<FoundMatch>& matches, double speed) {
    py::list out;
    for (const FoundMatch& f : matches) {
        py::dict d;
        d["track"] = f.track.id;
        d["path"] = pathText(f.track.meta.path);
        d["title"] = tagText(f.track.meta.title);
        d["artist"] = tagText(f.track.meta.artist);
        d["offset_seconds"] = f.candidate.offsetSeconds;
        d["score"] = f.candidate.score;
        d["confidence"] = f.candidate.confidence;
        d["speed"] = speed;
        out.append(d);
    }
    return out;
}

// sonmark.Candidates' fields.
py::dict toPython(const Found& found) {
    py::dict d;
    d["matches"] = matchList(found.matches, found.speed);
    d["alternatives"] = matchList(found.alternatives, found.speed);
    d["best_score"] = found.result.bestScore;
    d["query_records"] = found.result.queryRecords;
    d["threshold"] = found.result.threshold;
    d["too_few_records"] = found.result.tooFewRecords;
    d["votes"] = found.result.votes;
    d["verified"] = found.verified ? py::object(py::str(*found.verified)) : py::object(py::none());
    return d;
}

py::dict matchFile(IndexStore& index, const py::object& clipObject, int top, int threshold, bool raw,
                   bool speedSearch, double rangePercent, double stepPercent, double clipSeconds, bool verify) {
    const std::string clip = pathArgument(clipObject);
    const MatchRequest request = matchRequest(top, threshold, raw, speedSearch, rangePercent, stepPercent, verify);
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
        } else if (request.verify) {
            // The samples are kept for the check.
            const std::vector<int16_t> samples = audio::readAllSamples(source);
            index::LandmarkCollector collector;
            const std::vector<index::Landmark> landmarks = audio::queryLandmarks(samples, collector);
            found = match(index, samples, &landmarks, request);
        } else {
            index::LandmarkCollector collector;
            const std::vector<index::Landmark> landmarks = audio::readQueryLandmarks(source, collector).records;
            found = match(index, {}, &landmarks, request);
        }
    }
    return toPython(found);
}

py::dict matchSamples(IndexStore& index, const py::object& samplesObject, int top, int threshold,
                      bool speedSearch, double rangePercent, double stepPercent, bool verify) {
    const std::span<const int16_t> samples = sampleView(samplesObject);
    const MatchRequest request = matchRequest(top, threshold, false, speedSearch, rangePercent, stepPercent, verify);
    Found found;
    {
        py::gil_scoped_release unlocked;
        index.requireOpen();
        if (request.speeds) {
            found = match(index, samples, nullptr, request);
        } else {
            index::LandmarkCollector collector;
            const std::vector<index::Landmark> landmarks = audio::queryLandmarks(samples, collector);
            found = match(index, samples, &landmarks, request);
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
             py::arg("speed_search"), py::arg("speed_range"), py::arg("speed_step"), py::arg("clip_seconds"),
             py::arg("verify"))
        .def("match_samples", &matchSamples, py::arg("samples"), py::arg("top"), py::arg("threshold"),
             py::arg("speed_search"), py::arg("speed_range"), py::arg("speed_step"), py::arg("verify"))
        .def("tracks", &tracks);
}

}  // namespace sonmark::python
