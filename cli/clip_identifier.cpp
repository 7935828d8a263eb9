#include "clip_identifier.h"

#include <ctime>
#include <optional>
#include <vector>

#include "audio/query_landmarks.h"
#include "audio/read_samples.h"
#include "audio/sample_limit.h"
#include "audio/speed_resample.h"
#include "index/speed_search.h"
#include "match_verifier.h"

namespace sonmark::cli {
namespace {

double threadCpuMilliseconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The stored details of each candidate, in the candidates' order.
std::vector<index::TrackInfo> tracksOf(index::FingerprintStore& store,
                                       const std::vector<index::MatchCandidate>& candidates) {
    std::vector<index::TrackInfo> tracks;
    for (const auto& m : candidates) tracks.push_back(index::listedTrack(store, m.track));
    return tracks;
}

void addTracks(index::FingerprintStore& store, ClipAnswer& answer) {
    answer.tracks = tracksOf(store, answer.result.matches);
    answer.alternativeTracks = tracksOf(store, answer.result.alternatives);
}

index::MatchOptions matchOptions(const IdentifyOptions& options) {
    return {.top = options.top, .threshold = options.threshold, .indexSeconds = options.indexSeconds};
}

// The clip's records matched, and again with the more phases when the first
// answer is near the threshold; the lookups' and votes' time is added to
// `matchMilliseconds` when given. The runner-up that the check weighs stays
// the one of the first phase's records.
index::MatchResult matchOnMorePhases(index::FingerprintStore& store, std::span<const int16_t> samples,
                                     const std::vector<index::Landmark>& first, index::LandmarkCollector& collector,
                                     int rate, const IdentifyOptions& options, double* matchMilliseconds = nullptr) {
    std::optional<std::optional<int>> firstRunnerUp;
    index::MatchResult result =
        audio::matchOnMorePhases(samples, first, collector, rate, [&](std::span<const index::Landmark> records) {
            const double t = threadCpuMilliseconds();
            index::MatchResult r = index::matchLandmarks(store, records, matchOptions(options), rate);
            if (matchMilliseconds) *matchMilliseconds += threadCpuMilliseconds() - t;
            if (!firstRunnerUp) firstRunnerUp = r.runnerUpScore;
            return r;
        });
    result.runnerUpScore = *firstRunnerUp;
    return result;
}

}  // namespace

ClipAnswer identifyClip(index::FingerprintStore& store, const std::string& clip, const IdentifyOptions& options,
                        index::LandmarkCollector& collector) {
    const int rate = store.settings().sampleRate;
    const double start = threadCpuMilliseconds();
    ClipAnswer answer;
    try {
        double matchStart = 0;
        double matchEnd = 0;  // when the check follows the match
        audio::SampleLimit source(audio::openAudioSource(clip, {.rate = rate, .raw = options.raw}),
                                  static_cast<uint64_t>(options.clipSeconds * rate));
        if (options.speedSearch) {
            // Every speed is tried on the same samples.
            const std::vector<int16_t> samples = audio::readAllSamples(source);
            matchStart = threadCpuMilliseconds();
            answer = identifySamples(store, clip, samples, options, collector);
        } else if (options.morePhases) {
            // The samples are kept: an answer near the threshold looks at them again.
            const std::vector<int16_t> samples = audio::readAllSamples(source);
            answer.clip = clip;
            double matchMilliseconds = 0;  // the lookups and votes, not the fingerprinting
            const std::vector<index::Landmark> first = audio::queryLandmarks(samples, collector);
            answer.result = matchOnMorePhases(store, samples, first, collector, rate, options, &matchMilliseconds);
            addTracks(store, answer);
            matchEnd = threadCpuMilliseconds();
            matchStart = matchEnd - matchMilliseconds;
            if (options.verify) verifyBorderline(store, answer, samples, rate);
        } else if (options.verify) {
            // The samples are kept: an answer below the threshold is
            // checked against the reference with them.
            const std::vector<int16_t> samples = audio::readAllSamples(source);
            const std::vector<index::Landmark> records = audio::queryLandmarks(samples, collector);
            matchStart = threadCpuMilliseconds();
            answer.clip = clip;
            answer.result = index::matchLandmarks(store, records, matchOptions(options), rate);
            addTracks(store, answer);
            matchEnd = threadCpuMilliseconds();
            verifyBorderline(store, answer, samples, rate);
        } else {
            const audio::QueryLandmarks query = audio::readQueryLandmarks(source, collector);
            matchStart = threadCpuMilliseconds();
            answer.clip = clip;
            answer.result = index::matchLandmarks(store, query.records, matchOptions(options), rate);
            addTracks(store, answer);
        }
        answer.clipCut = source.cut();
        if (options.timing) {
            const double now = threadCpuMilliseconds();
            answer.cpuMilliseconds = now - start;
            answer.matchMilliseconds = (matchEnd > 0 ? matchEnd : now) - matchStart;
        }
    } catch (const audio::AudioSourceError& e) {
        answer = ClipAnswer{};
        answer.clip = clip;
        answer.error = e.reason();
        answer.errorMessage = e.what();
    } catch (const index::StoreError& e) {
        // A damaged part of the index fails this clip only: the next clips
        // may not touch it, and each gets its answer.
        answer = ClipAnswer{};
        answer.clip = clip;
        answer.error = e.what();
        answer.errorMessage = clip + ": " + e.what();
    }
    return answer;
}

ClipAnswer identifySamples(index::FingerprintStore& store, const std::string& name, std::span<const int16_t> samples,
                           const IdentifyOptions& options, index::LandmarkCollector& collector) {
    ClipAnswer answer;
    answer.clip = name;
    const int rate = store.settings().sampleRate;
    if (options.speedSearch) {
        const auto found = index::matchAcrossSpeeds(
            store,
            [&](double speed) { return audio::queryLandmarks(audio::undoSpeedChange(samples, rate, speed), collector); },
            matchOptions(options),
            {.maxChange = options.speedRangePercent / 100, .step = options.speedStepPercent / 100}, rate);
        answer.result = found.result;
        answer.speed = found.speed;
        addTracks(store, answer);
        return answer;
    }
    const std::vector<index::Landmark> records = audio::queryLandmarks(samples, collector);
    answer.result = options.morePhases ? matchOnMorePhases(store, samples, records, collector, rate, options)
                                       : index::matchLandmarks(store, records, matchOptions(options), rate);
    addTracks(store, answer);
    if (options.verify) verifyBorderline(store, answer, samples, rate);
    return answer;
}

}  // namespace sonmark::cli
