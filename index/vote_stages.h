// Which of a query's hashes vote for every track, and which for the leading
// tracks only. Every posting of a hash is a chance vote but one, so the
// rarest hashes carry the most evidence per posting read. A first stage
// votes only the rarest hashes, just enough of them that a clip which would
// barely reach the threshold is expected to place its track among the
// leading ones; when no track then stands clearly above chance (a noisy
// clip, whose own noise makes rare hashes, or a clip of nothing indexed),
// the stage takes twice the records, up to every hash within the
// common-hash limit. A second stage counts every other hash for the leading
// tracks only: a few blocks per hash and track, however long its list.
#ifndef SONMARK_INDEX_VOTE_STAGES_H
#define SONMARK_INDEX_VOTE_STAGES_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sonmark::index {

struct VoteStageInput {
    std::span<const uint64_t> postings;  // per hash of the query: its postings in the index
    std::span<const uint64_t> records;   // per hash: the query records that carry it
    // Hashes with more postings than this never vote in the first stage (the
    // common-hash rule, commonHashLimit in matcher.cpp); 0: no such limit.
    uint64_t commonLimit = 0;
    int threshold = 1;          // the least score of a match
    double indexFrames = 0;     // frames of audio in the index
    size_t leadingTracks = 16;  // tracks the first stage picks
    // The share of its records a match at the threshold aligns; 0 takes
    // threshold / the records of these hashes. A window of a long query
    // passes the whole query's, whose threshold it is.
    double alignedShare = 0;
};

class VoteStages {
public:
    explicit VoteStages(const VoteStageInput &in);

    // The hashes of the first stage so far, [0, taken()) of rarest(), and
    // the most it may take.
    size_t taken() const { return taken_; }
    size_t eligible() const { return eligible_; }
    // The hashes the index holds, rarest first (ties by index).
    std::span<const uint32_t> rarest() const { return rarest_; }
    // Takes hashes until the first stage holds twice its records (or every
    // eligible hash); false when it held them all already.
    bool widen();
    // Whether a first stage whose best track scored `best` has found a
    // match: it scores as a match at the threshold is expected to on these
    // hashes, and chance does not explain it.
    bool leaderIsClear(int best) const;
    // The share of its records a match at the threshold aligns.
    double alignedShare() const { return aligned_; }
    // The chance votes of the first stage so far.
    double firstVotes() const { return firstVotes_; }

private:
    const VoteStageInput in_;
    std::vector<uint32_t> rarest_;
    size_t taken_ = 0, eligible_ = 0;
    double firstRecords_ = 0, firstVotes_ = 0;
    double aligned_ = 0;  // the share of its records a match at the threshold aligns
    void take();
};

// The expected number of the index's offset windows that chance votes fill
// with at least m votes, when `votes` fall at random over `indexFrames`
// frames, is indexFrames / w * P(Poisson(votes * w / indexFrames) >= m), w
// the window's width. The least m at which that falls to `rank`: the score
// the rank-th best chance window reaches (rank below 1: the score chance
// reaches anywhere with that probability).
int chanceScoreOfRank(double votes, double indexFrames, double rank);

// The first stage holds enough of the rarest hashes when a match at the
// threshold (aligning threshold / records of its records, evenly over its
// hashes) is expected to score this many spreads above the score of the
// leadingTracks-th best chance window.
inline constexpr double kStageMarginSpreads = 3.0;
// A first stage's best track is clear of chance when no window of the
// index reaches its score by chance but with this probability.
inline constexpr double kClearLeaderChance = 1e-3;

} // namespace sonmark::index

#endif
