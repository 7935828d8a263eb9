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

// The default least score, chosen from measured impostor scores
// (index/README-section.md): the best scores of clips that are not in the
// index, and of indexed clips on tracks other than their own. Above their
// 90th percentile these fall off exponentially; 36 at 8000 samples per
// second is where the fitted tail leaves a chance of 1e-5 per query that an
// impostor reaches it (the highest of 840 measured was 25, while right
// answers of 10 s clips score 40 and more even at -5 dB SNR). A clip yields
// records in proportion to its frames per second and chance alignments grow
// with them, so the default scales with the rate; at 11025 and 16000 this
// lies at or above the threshold fitted there in the same way.
// Chance scores also grow with the index: the best of N times as many
// (track, offset) cells lies about ln N tail scales (threshold / 13) higher,
// and with the query's length.
inline constexpr int kThresholdAt8000 = 36;
inline constexpr int kThresholdReferenceRate = 8000;
int defaultScoreThreshold(int sampleRate);

// The measured impostor tail falls by a factor e every threshold / 13
// points. The confidence is a logistic curve on that scale: 0.5 at the
// threshold, and its odds grow by the factor by which the chance of an
// impostor scoring as high shrinks (about 0.93 at 1.2 times the threshold,
// 0.999 at 1.5 times).
inline constexpr double kThresholdPerTailScale = 13.0;
double confidenceForScore(int score, int threshold);

MatchResult matchLandmarks(FingerprintStore &store, std::span<const Landmark> query, const MatchOptions &options,
                           int sampleRate);

// One vote of the matcher for one track: a query record and a stored record
// of that track with the same hash; its offset is trackFrame - queryFrame.
struct TrackVote {
    uint32_t queryFrame = 0;
    uint32_t trackFrame = 0;
    uint32_t hash = 0;
};

// Every vote that matchLandmarks counts for `track`, in no particular order
// (for pictures and diagnostics of a match).
std::vector<TrackVote> trackVotes(FingerprintStore &store, std::span<const Landmark> query, int64_t track);

} // namespace sonmark::index

#endif
