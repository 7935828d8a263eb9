/*
 * Decides whether a best candidate that scored too low is still the clip's recording. The
 * reference audio at the matched offset is decoded, its peak levels are compared with the clip's,
 * and two statistical tests judge the result. Passing both turns the candidate into a match;
 * otherwise the matches stay empty. The verdict is left unset when the check does not apply.
 */
#include "match_verifier.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/audio_source.h"
#include "audio/read_samples.h"
#include "audio/sample_limit.h"
#include "index/module_loader.h"
#include "plot/picture_module.h"

namespace sonmark::cli {
namespace {

// P(X >= k) for X Poisson with mean lambda.
double poissonTail(int64_t k, double lambda) {
    if (k <= 0) return 1;
    if (lambda <= 0) return 0;
    // Sum the terms from k upward; they fall off fast beyond the mean.
    double term = std::exp(-lambda + static_cast<double>(k) * std::log(lambda) - std::lgamma(static_cast<double>(k) + 1));
    double sum = 0;
    // The first term was computed through logarithms, as the power and factorial would overflow
    // for large k. Each further term follows from the last by a ratio: for k = 2 and mean 1, 0.184
    // + 0.061 + 0.015 and so on approach 0.264. Summing stops once a term no longer changes the
    // total.
    for (int64_t i = k; term > sum * 1e-16 && i < k + 100000; ++i) {
        sum += term;
        term *= lambda / static_cast<double>(i + 1);
    }
    return std::min(1.0, sum);
}

// P(X <= m) for X binomial with n trials of probability p.
double binomialLowerTail(int64_t m, int64_t n, double p) {
    // With no trials the single term is 1, so an absence of evidence never looks significant.
    double sum = 0;
    for (int64_t i = 0; i <= std::min(m, n); ++i) {
        const double logTerm = std::lgamma(static_cast<double>(n) + 1) - std::lgamma(static_cast<double>(i) + 1) -
                               std::lgamma(static_cast<double>(n - i) + 1) + static_cast<double>(i) * std::log(p) +
                               static_cast<double>(n - i) * std::log1p(-p);
        sum += std::exp(logTerm);
    }
    return std::min(1.0, sum);
}

// Takes a copy because nth_element reorders it. The position is rounded down, so the median of
// four values is the second smallest.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    const size_t at = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
}

}  // namespace

std::vector<int16_t> referenceStretch(const std::function<std::unique_ptr<audio::AudioSource>()>& open, int64_t start,
                                      size_t count) {
    std::unique_ptr<audio::AudioSource> reference = open();
    try {
        reference->seek(static_cast<uint64_t>(start));
    } catch (const audio::AudioSourceError&) {
        // A file without timestamps, or a seek that went past its target:
        // the samples before the offset are decoded and dropped instead.
        reference = open();
        // The source was reopened because a failed seek may have left it anywhere. Skipping 40000
        // samples with full reads takes 16384, 16384 and 7232. Errors from this second attempt
        // reach the caller.
        std::vector<int16_t> dropped(1 << 14);
        for (auto left = static_cast<uint64_t>(start); left > 0;) {
            const size_t n =
                reference->read(std::span<int16_t>(dropped.data(), std::min<uint64_t>(left, dropped.size())));
            if (n == 0) break;
            left -= n;
        }
    }
    audio::SampleLimit source(std::move(reference), count);
    return audio::readAllSamples(source);
}

PeakAgreement peakAgreement(const plot::PeakLevels& levels) {
    PeakAgreement a;
    std::vector<double> gains;
    for (const auto& cell : levels.cells)
        if (cell.clipDb - cell.clipFloorDb >= kClearAboveFloorDb) gains.push_back(cell.clipDb - cell.referenceDb);
    // Without a clear peak there is no gain to estimate; the zero counts returned make
    // sameRecording say no.
    if (gains.empty()) return a;
    a.gainDb = quantile(gains, 0.5);
    for (const auto& cell : levels.cells) {
        // With a gain of -20 dB, a reference peak at -30 is expected at -50. Over a floor of -65
        // it counts as strong, and it is missing if the clip shows less than -56.
        const double expected = cell.referenceDb + a.gainDb;
        if (expected - cell.clipFloorDb < kClearAboveFloorDb) continue;
        ++a.strongPeaks;
        if (cell.clipDb < expected - kMissingBelowDb) ++a.missingPeaks;
    }
    return a;
}

bool sameRecording(const plot::PeakLevels& levels) {
    // Both tests must pass. Ten strong peaks with none missing give 1/1024, just under the limit
    // of 0.001; nine give 1/512 and fail, so fewer than ten can never confirm.
    const PeakAgreement a = peakAgreement(levels);
    return poissonTail(levels.coincidentPeaks, levels.chanceCoincidences) < kCoincidenceFalseAlarm &&
           binomialLowerTail(a.missingPeaks, a.strongPeaks, kOtherMusicMissingShare) < kOtherMusicFalseAlarm;
}

int leastCheckedScore(int sampleRate) {
    // The small subtraction stops a rounding error from lifting a whole result to the next
    // integer: a threshold of 36 should give 8, not 9.
    return static_cast<int>(std::ceil(kLeastCheckedShareOfDefault * index::defaultScoreThreshold(sampleRate) - 1e-9));
}

void verifyBorderline(index::FingerprintStore& store, ClipAnswer& answer, std::span<const int16_t> clip,
                      int sampleRate) {
    index::MatchResult& result = answer.result;
    if (!result.matches.empty() || !result.belowThreshold) return;
    const index::MatchCandidate best = *result.belowThreshold;
    // With a threshold of 40, a score of 20 is checked outright. A score of 15 also needs enough
    // records, the least score for the rate and a runner-up of at most 5.
    if (best.score < kVerifiedShareOfThreshold * result.threshold &&
        (!result.runnerUpScore || result.tooFewRecords || best.score < leastCheckedScore(sampleRate) ||
         best.score < kClearOfRunnerUp * *result.runnerUpScore))
        return;
    const int64_t start = std::llround(best.offsetSeconds * sampleRate);
    if (start < 0) return;  // the clip begins before the track: nothing to compare it with
    const index::TrackInfo track = index::listedTrack(store, best.track);
    std::vector<int16_t> reference;
    try {
        // Opened at the clip's rate, so that the start and length, both counted in samples, mean
        // the same in the two signals.
        reference = referenceStretch(
            [&] { return audio::openAudioSource(track.meta.path, {.rate = sampleRate}); }, start, clip.size());
    } catch (const audio::AudioSourceError&) {
        answer.verified = "unavailable";
        return;
    }
    plot::PeakLevels levels;
    try {
        levels = plot::pictureModule().comparePeakLevels(clip, reference);
    } catch (const index::ModuleLoadError&) {
        // A module that cannot be loaded is treated like an unreadable file: nothing was compared,
        // so nothing is refuted.
        answer.verified = "unavailable";
        return;
    }
    if (!sameRecording(levels)) {
        answer.verified = "refuted";
        return;
    }
    index::MatchCandidate confirmed = best;
    // Only lowers the confidence; a candidate already below the cap keeps its own value.
    confirmed.confidence = std::min(confirmed.confidence, kVerifiedConfidence);
    result.matches.push_back(confirmed);
    answer.tracks.push_back(track);
    answer.verified = "confirmed";
}

}  // namespace sonmark::cli
