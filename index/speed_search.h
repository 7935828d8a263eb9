// Matching of queries played a little faster or slower than the reference.
// A speed change s moves every peak by the factor s in frequency and 1/s in
// time, so the hashes of the query no longer equal the index's. The query
// is therefore tried at a grid of speed factors, each time with the change
// undone by resampling (the caller supplies that), and the factor with the
// best score wins.
//
// Hashes hold exact bins: a residual speed error e moves bin b by e * b, so
// matches survive while e * b stays under half a bin for the busy low and
// middle bins. A grid step of 0.5% leaves e within 0.25%: bins below 200
// (of 512 per channel) keep their hashes.
#ifndef SONMARK_INDEX_SPEED_SEARCH_H
#define SONMARK_INDEX_SPEED_SEARCH_H

#include "index/fingerprint_store.h"
#include "index/landmark.h"
#include "index/matcher.h"

#include <functional>
#include <vector>

namespace sonmark::index {

struct SpeedSearchOptions {
    double maxChange = 0.03;  // factors within 1 ± maxChange
    double step = 0.005;
};

struct SpeedMatchResult {
    MatchResult result;   // of the winning factor
    double speed = 1.0;   // the factor the query was played at: 1.02 is 2% fast
    int factorsTried = 0;
};

// The factors in the order tried: 1 first, then outwards, alternately
// slower and faster.
std::vector<double> speedFactors(const SpeedSearchOptions &options);

// landmarksAt(speed) returns the query's records with the speed `speed`
// undone (the query resampled by that factor). A factor-1 match of at
// least four times the threshold ends the search at once, so most queries
// at the reference speed cost no more than a plain match.
SpeedMatchResult matchAcrossSpeeds(FingerprintStore &store,
                                   const std::function<std::vector<Landmark>(double speed)> &landmarksAt,
                                   const MatchOptions &match, const SpeedSearchOptions &options, int sampleRate);

} // namespace sonmark::index

#endif
