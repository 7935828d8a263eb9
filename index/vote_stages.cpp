#include "index/vote_stages.h"

#include "index/matcher.h"

#include <algorithm>
#include <cmath>

namespace sonmark::index {

int chanceScoreOfRank(double votes, double indexFrames, double rank)
{
    constexpr double width = 2 * kOffsetTolerance + 1;
    const double windows = std::max(1.0, indexFrames / width);
    const double lambda = votes * width / std::max(width, indexFrames);
    if (lambda <= 0)
        return 1;
    // log P(X >= m) = log P(X = m) + log(1 + lambda / (m + 1) + ...), in
    // logarithms so that tails far below the smallest double keep their
    // size; the sum is of ratios of neighbouring terms.
    const double most = std::log(rank / windows);
    for (int m = 1;; ++m) {
        double sum = 1, term = 1;
        for (int j = 1; j < 100000 && term > 1e-17 * sum; ++j) {
            term *= lambda / (m + j);
            sum += term;
        }
        const double logTail = -lambda + m * std::log(lambda) - std::lgamma(m + 1.0) + std::log(sum);
        if (logTail <= most)
            return m;
    }
}

VoteStages::VoteStages(const VoteStageInput &in) : in_(in)
{
    for (uint32_t i = 0; i < in.postings.size(); ++i)
        if (in.postings[i] > 0)
            rarest_.push_back(i);
    std::sort(rarest_.begin(), rarest_.end(), [&](uint32_t a, uint32_t b) {
        return in.postings[a] != in.postings[b] ? in.postings[a] < in.postings[b] : a < b;
    });
    double records = 0;
    for (const uint32_t h : rarest_) {
        records += static_cast<double>(in.records[h]);
        if (in.commonLimit == 0 || in.postings[h] <= in.commonLimit)
            ++eligible_;
    }
    // The share of its records a match at the threshold aligns.
    aligned_ = in.alignedShare > 0
                   ? std::min(1.0, in.alignedShare)
                   : std::min(1.0, static_cast<double>(std::max(1, in.threshold)) / std::max(1.0, records));
    // The chance score grows with the votes: it is asked again only when the
    // expected score reaches the last one.
    int chance = 1;
    while (taken_ < eligible_) {
        take();
        const double expected = aligned_ * firstRecords_;
        const double low = expected - kStageMarginSpreads * std::sqrt(expected);
        if (low < chance)
            continue;
        chance = chanceScoreOfRank(firstVotes_, in.indexFrames, static_cast<double>(in.leadingTracks));
        if (low >= chance)
            break;
    }
}

void VoteStages::take()
{
    const uint32_t h = rarest_[taken_++];
    firstRecords_ += static_cast<double>(in_.records[h]);
    firstVotes_ += static_cast<double>(in_.postings[h]) * static_cast<double>(in_.records[h]);
}

bool VoteStages::widen()
{
    if (taken_ >= eligible_)
        return false;
    const double wanted = 2 * firstRecords_;
    while (taken_ < eligible_ && firstRecords_ < wanted)
        take();
    return true;
}

bool VoteStages::leaderIsClear(int best) const
{
    return best >= aligned_ * firstRecords_ &&
           best >= chanceScoreOfRank(firstVotes_, in_.indexFrames, kClearLeaderChance);
}

} // namespace sonmark::index
