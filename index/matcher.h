// Finds which indexed track a query comes from and where: every query hash
// that the index holds votes for (track, reference frame - query frame), and
// the offset with the most votes wins.
#ifndef SONMARK_INDEX_MATCHER_H
#define SONMARK_INDEX_MATCHER_H

#include "index/fingerprint_store.h"
#include "index/landmark.h"

#include <cstdint>
#include <span>
#include <vector>

namespace sonmark::index {

struct MatchOptions {
    int top = 1;        // candidates to return, best first
    int threshold = 0;  // least score of a match; 0 takes defaultScoreThreshold(rate)
};

struct MatchCandidate {
    int64_t track = 0;
    int64_t offsetFrames = 0;   // reference frame of the query's frame 0
    double offsetSeconds = 0;   // where the query starts inside the track
    int score = 0;              // query records aligned at that offset
    double confidence = 0;      // 0..1, see confidenceForScore
};

struct MatchResult {
    std::vector<MatchCandidate> matches;  // score >= threshold, best first, one per track
    int bestScore = 0;                    // best score even below the threshold
    size_t queryRecords = 0;
};

// The two frame grids of the library lie half a hop apart, so a true match
// spreads its votes over neighbouring offsets: a candidate counts the query
// records aligned within this many frames of its offset, each record once.
inline constexpr int kOffsetTolerance = 1;

// The default least score, chosen from the measured best scores of clips
// that are not in the index (index/README-section.md): at 8000 samples per
// second the highest of 240 such clips scored 25, while right answers of
// 5 s and 10 s clips score in the hundreds; 30 keeps a margin above chance
// alignments. A clip yields records in proportion to its frames per second,
// and chance alignments grow with them, so the default scales with the rate.
// Chance scores also grow with the query's length and the index's size:
// clips much longer than 10 s want a higher threshold.
inline constexpr int kThresholdAt8000 = 30;
inline constexpr int kThresholdReferenceRate = 8000;
int defaultScoreThreshold(int sampleRate);

// Maps a score to 0..1 by a logistic curve: 0.5 at the threshold, about 0.2
// at the highest chance score measured (five sixths of the threshold), and
// above 0.999 at twice the threshold.
double confidenceForScore(int score, int threshold);

MatchResult matchLandmarks(FingerprintStore &store, std::span<const Landmark> query, const MatchOptions &options,
                           int sampleRate);

} // namespace sonmark::index

#endif
