#include "index/matcher.h"

#include "index/vote_order.h"

#include <algorithm>
#include <cmath>

namespace sonmark::index {
namespace {

struct Vote {
    int64_t track;
    int64_t offset;
    uint32_t query;  // index of the query record
};

struct Tally {
    int64_t track;
    int64_t offset;
    int score;
    double meanOffset;
};

// Best offset of one track's votes (sorted by offset): the window of
// 2 * tolerance + 1 offsets that holds the most distinct query records.
Tally bestOffset(std::span<const Vote> votes, std::vector<uint32_t> &seen, uint32_t &stamp)
{
    // First pass: counts per offset, then the window sums, to find the centre.
    int64_t bestCentre = votes.front().offset;
    int bestCount = -1;
    size_t lo = 0, hi = 0;
    for (size_t i = 0; i < votes.size();) {
        const int64_t centre = votes[i].offset;
        while (votes[lo].offset < centre - kOffsetTolerance)
            ++lo;
        while (hi < votes.size() && votes[hi].offset <= centre + kOffsetTolerance)
            ++hi;
        const int count = static_cast<int>(hi - lo);
        if (count > bestCount) {
            bestCount = count;
            bestCentre = centre;
        }
        while (i < votes.size() && votes[i].offset == centre)
            ++i;
    }
    // Second pass: a record may align at two neighbouring offsets (the same
    // hash on both grids); it counts once.
    ++stamp;
    int score = 0;
    double sum = 0;
    int n = 0;
    for (const Vote &v : votes) {
        if (v.offset < bestCentre - kOffsetTolerance || v.offset > bestCentre + kOffsetTolerance)
            continue;
        sum += static_cast<double>(v.offset);
        ++n;
        if (seen[v.query] != stamp) {
            seen[v.query] = stamp;
            ++score;
        }
    }
    return {votes.front().track, bestCentre, score, n ? sum / n : static_cast<double>(bestCentre)};
}

// The query records ordered by hash (a record's position is its id), and
// the distinct hashes to look up.
struct QueryByHash {
    std::vector<Landmark> records;
    std::vector<uint32_t> hashes;
};

QueryByHash orderByHash(std::span<const Landmark> query)
{
    QueryByHash q{{query.begin(), query.end()}, {}};
    std::sort(q.records.begin(), q.records.end(), [](const Landmark &a, const Landmark &b) {
        return a.hash != b.hash ? a.hash < b.hash : a.frame < b.frame;
    });
    for (const Landmark &l : q.records)
        if (q.hashes.empty() || q.hashes.back() != l.hash)
            q.hashes.push_back(l.hash);
    return q;
}

// Calls visit(position, record) for every query record with this hash.
template <class Visit>
void forEachWithHash(const std::vector<Landmark> &records, uint32_t hash, Visit visit)
{
    auto it = std::lower_bound(records.begin(), records.end(), hash,
                               [](const Landmark &l, uint32_t h) { return l.hash < h; });
    for (; it != records.end() && it->hash == hash; ++it)
        visit(static_cast<uint32_t>(it - records.begin()), *it);
}

} // namespace

int defaultScoreThreshold(int sampleRate)
{
    const double scaled = static_cast<double>(kThresholdAt8000) * sampleRate / kThresholdReferenceRate;
    return std::max(1, static_cast<int>(std::lround(scaled)));
}

double confidenceForScore(int score, int threshold)
{
    const double scale = std::max(1.0, threshold / kThresholdPerTailScale);
    return 1.0 / (1.0 + std::exp(-(score - threshold) / scale));
}

MatchResult matchLandmarks(FingerprintStore &store, std::span<const Landmark> query, const MatchOptions &options,
                           int sampleRate)
{
    const int threshold = options.threshold > 0 ? options.threshold : defaultScoreThreshold(sampleRate);
    MatchResult result;
    result.queryRecords = query.size();

    const QueryByHash q = orderByHash(query);
    std::vector<Vote> votes;
    // Stores hand out a hash's postings together: its query records are
    // found once for the run.
    uint32_t runHash = 0;
    size_t runFirst = 0, runEnd = 0;
    store.lookup(q.hashes, [&](uint32_t hash, int64_t track, uint32_t frame) {
        if (hash != runHash || runFirst == runEnd) {
            const auto [lo, hi] = std::equal_range(q.records.begin(), q.records.end(), Landmark{0, hash},
                                                   [](const Landmark &a, const Landmark &b) { return a.hash < b.hash; });
            runHash = hash;
            runFirst = static_cast<size_t>(lo - q.records.begin());
            runEnd = static_cast<size_t>(hi - q.records.begin());
        }
        for (size_t id = runFirst; id < runEnd; ++id)
            votes.push_back({track, int64_t{frame} - int64_t{q.records[id].frame}, static_cast<uint32_t>(id)});
    });
    if (votes.empty())
        return result;

    orderVotes(votes);
    std::vector<Tally> tallies;
    std::vector<uint32_t> seen(q.records.size(), 0);
    uint32_t stamp = 0;
    for (size_t i = 0; i < votes.size();) {
        size_t j = i;
        while (j < votes.size() && votes[j].track == votes[i].track)
            ++j;
        tallies.push_back(bestOffset(std::span<const Vote>(votes).subspan(i, j - i), seen, stamp));
        i = j;
    }
    std::sort(tallies.begin(), tallies.end(), [](const Tally &a, const Tally &b) {
        return a.score != b.score ? a.score > b.score : a.track < b.track;
    });
    result.bestScore = tallies.front().score;
    const double secondsPerFrame = static_cast<double>(kHopSamples) / sampleRate;
    for (const Tally &t : tallies) {
        if (t.score < threshold || static_cast<int>(result.matches.size()) >= std::max(1, options.top))
            break;
        result.matches.push_back(
            {t.track, t.offset, t.meanOffset * secondsPerFrame, t.score, confidenceForScore(t.score, threshold)});
    }
    return result;
}

std::vector<TrackVote> trackVotes(FingerprintStore &store, std::span<const Landmark> query, int64_t track)
{
    const QueryByHash q = orderByHash(query);
    std::vector<TrackVote> votes;
    store.lookup(q.hashes, [&](uint32_t hash, int64_t votedTrack, uint32_t frame) {
        if (votedTrack != track)
            return;
        forEachWithHash(q.records, hash,
                        [&](uint32_t, const Landmark &l) { votes.push_back({l.frame, frame, hash}); });
    });
    return votes;
}

} // namespace sonmark::index
