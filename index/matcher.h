// Finds which indexed track a query comes from and where: every query hash
// that the index holds votes for (track, reference frame - query frame), and
// the offsets with the most votes win.
#ifndef SONMARK_INDEX_MATCHER_H
#define SONMARK_INDEX_MATCHER_H

#include "index/fingerprint_store.h"
#include "index/landmark.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonmark::index {

struct MatchOptions {
    int top = 1;        // candidates to return, best first: offsets, several per track if they score
    int threshold = 0;  // least score of a match; 0 takes scoreThreshold(...) for this query and index
    // Seconds of audio in the index, for the automatic threshold; 0 asks the
    // store (a caller that matches many queries asks once and passes it).
    double indexSeconds = 0;
    // Hashes of the query with more than this many times the median postings
    // of its hashes do not vote; below 0 takes kCommonHashFactor, 0 lets
    // every hash vote.
    double commonHashFactor = -1;
    // Tracks the first stage of the vote picks to be scored on every hash;
    // 0 takes the matcher's default (for measurement).
    int leadingTracks = 0;
    // The most first-stage votes a window of a long query holds
    // (index/vote_windows.h); 0 takes kWindowVotes (for measurement).
    uint64_t windowVotes = 0;
};

struct MatchCandidate {
    int64_t track = 0;
    int64_t offsetFrames = 0;   // reference frame of the query's frame 0
    double offsetSeconds = 0;   // where the query starts inside the track
    int score = 0;              // query records aligned at that offset
    double confidence = 0;      // 0..1: confidenceForScore, shared with close rivals (ambiguityShare)
};

struct MatchResult {
    // score >= threshold, best first; distinct offsets (a track may appear
    // more than once when a passage repeats).
    std::vector<MatchCandidate> matches;
    // Offsets other than the best match's that score close to it (same or
    // other track; a repeated passage, another version of the piece), best
    // first, whatever `top` is. Their presence lowers the best's confidence.
    std::vector<MatchCandidate> alternatives;
    int bestScore = 0;                    // best score even below the threshold
    // The best candidate when it scores below the threshold (none above),
    // for a caller that checks such answers otherwise (cli/match_verifier.h).
    std::optional<MatchCandidate> belowThreshold;
    // The second candidate's score (0 when there is none), whatever the
    // threshold; unset when the index held none of the query's hashes.
    std::optional<int> runnerUpScore;
    size_t queryRecords = 0;
    int threshold = 0;                    // the least score that applied to this query
    // The query has fewer records than a match needs (minimumRecords): a
    // clip too short or too quiet to identify, not a clip that is unknown.
    bool tooFewRecords = false;
    uint64_t votes = 0;                   // (query record, posting) pairs the index held
    uint64_t countedVotes = 0;            // of those, the ones of hashes not too common to vote
    size_t voteWindows = 1;               // windows of the query the first stage ran over
};

// The two frame grids of the library lie half a hop apart, so a true match
// spreads its votes over neighbouring offsets: a candidate counts the query
// records aligned within this many frames of its offset, each record once.
inline constexpr int kOffsetTolerance = 1;

// Two offsets of one track closer than this are one alignment smeared (the
// grids, a slightly wrong speed); farther apart they are distinct
// candidates, e.g. a passage that repeats.
inline constexpr int kDistinctOffsetFrames = 8;

// The least score at the reference length and index size, chosen from
// measured impostor scores (index/README-section.md): the best scores of
// clips that are not in the index, and of indexed clips on tracks other than
// their own. Above their 90th percentile these fall off exponentially; 36 at
// 8000 samples per second is where the fitted tail leaves a chance of 1e-5
// per query that an impostor reaches it. A clip yields records in proportion
// to its frames per second and chance alignments grow with them, so the
// default scales with the rate.
inline constexpr int kThresholdAt8000 = 36;
inline constexpr int kThresholdReferenceRate = 8000;
int defaultScoreThreshold(int sampleRate);

// The threshold for one query, from the votes it drew and the index's size.
// Chance scores depend on the chance votes per (track, offset) window,
// lambda = 3 votes / index frames, and on how many windows there are:
// - lambda grows with the query's length (and the commonness of its
//   hashes). Measured on the development corpus (1.62 h, wrong-track and
//   non-member best scores): lambda 0.16 at 10 s clips, 1.6 at 60 s, 9 for
//   whole tracks; the 90th percentile of those scores grew as lambda^0.33,
//   the maximum as lambda^0.15. The threshold grows as lambda^0.25 above
//   the reference and never falls below it: shorter clips draw fewer chance
//   votes, but music that shares material with an indexed track (a theme
//   reused in another cue) scores like a short clip of it; lowering the
//   threshold to 31 for 10 s clips with few votes let one such non-member
//   through on the second corpus.
// - The best of N times as many windows lies about ln N tail scales
//   (threshold / 13) higher: the threshold grows by that much per e-fold of
//   the index above the reference size.
inline constexpr double kReferenceChanceVotes = 0.16;   // lambda of a 10 s clip
inline constexpr double kReferenceIndexHours = 1.62;    // the index the reference was measured on
inline constexpr double kChanceVotesExponent = 0.25;
inline constexpr double kLeastThresholdShare = 1.0;
int scoreThreshold(int sampleRate, uint64_t votes, double indexSeconds);

// A hash's postings are the tracks and frames it occurs at. A true match
// gets one aligned vote from a query record whatever its hash; every other
// posting is a chance vote, so a hash with n postings brings one vote of
// evidence against n of noise. Hashes of music are far from evenly common:
// the tenth of a 10 s clip's hashes with the most postings brings about half
// of them. Common hashes thus cost most and tell least about which track it
// is, but their aligned votes still count for the right track: leaving them
// out (hashes above 8 times the median) lost 11 of 232 member clips at 10 h.
// So the rare hashes vote first: those with at most kCommonHashFactor times
// the median postings of the clip's hashes (those the index holds; the
// median follows the index's size, so no tuning per catalogue, and at least
// half of the hashes are rare). The rarest of them, as many as a match at
// the threshold needs to lead (index/vote_stages.h), pick the leading
// tracks (kLeadingTracks in matcher.cpp); every other hash's votes then
// count for those tracks only, so the candidates are scored on every vote
// (rivals beyond them, far below the answer, on the first stage's votes
// only: they can move a confidence in its last digits). A query whose
// first stage would widen past kWindowVotes runs it window by window
// (index/vote_windows.h) and scores the union of their leading tracks on
// every vote, so that the votes held are bounded. The threshold
// follows every vote the clip drew. Measured (docs/index.md): the same
// answers at 10, 100 and 1 000 h with 4; 2 lost one clip at 100 h.
inline constexpr double kCommonHashFactor = 4.0;

// Fewer records than this cannot reach the threshold in practice: a right
// answer aligns at most about half of a clean clip's records.
size_t minimumRecords(int threshold);

// The measured impostor tail falls by a factor e every threshold / 13
// points. The confidence is a logistic curve on that scale: 0.5 at the
// threshold, and its odds grow by the factor by which the chance of an
// impostor scoring as high shrinks (about 0.93 at 1.2 times the threshold,
// 0.999 at 1.5 times).
inline constexpr double kThresholdPerTailScale = 13.0;
double confidenceForScore(int score, int threshold);

// How much of the belief a candidate keeps against rivals at other offsets:
// aligned counts are roughly Poisson, so the gap between two scores a and b
// is judged against its spread sqrt(a + b); equal scores share evenly, a gap
// of three spreads leaves the rival a fraction of a percent.
double ambiguityShare(int score, std::span<const int> rivals);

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
