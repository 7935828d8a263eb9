#include "index/speed_search.h"

#include <cmath>

namespace sonmark::index {
namespace {

// A query 0.75% off the reference speed still scored 60 to 75 at factor 1
// on the development corpus (twice the threshold at 8000 Hz), while queries
// at the reference speed mostly score in the hundreds. Four thresholds at
// factor 1 is taken as proof enough that the speed is right.
constexpr int kEarlyExitThresholds = 4;

} // namespace

std::vector<double> speedFactors(const SpeedSearchOptions &options)
{
    std::vector<double> factors = {1.0};
    if (options.step <= 0)
        return factors;
    const int steps = static_cast<int>(std::floor(options.maxChange / options.step + 1e-9));
    for (int k = 1; k <= steps; ++k) {
        factors.push_back(1.0 - k * options.step);
        factors.push_back(1.0 + k * options.step);
    }
    return factors;
}

SpeedMatchResult matchAcrossSpeeds(FingerprintStore &store,
                                   const std::function<std::vector<Landmark>(double speed)> &landmarksAt,
                                   const MatchOptions &match, const SpeedSearchOptions &options, int sampleRate)
{
    SpeedMatchResult best;
    bool first = true;
    for (const double factor : speedFactors(options)) {
        MatchResult r = matchLandmarks(store, landmarksAt(factor), match, sampleRate);
        ++best.factorsTried;
        if (first || r.bestScore > best.result.bestScore) {
            best.result = std::move(r);
            best.speed = factor;
        }
        if (first && best.result.bestScore >= kEarlyExitThresholds * best.result.threshold)
            break;
        first = false;
    }
    return best;
}

} // namespace sonmark::index
