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

struct Peak {
    int64_t track;
    int64_t offset;
    int score;
    double meanOffset;
};

// Tracks whose rival offsets are looked for: the best few by their best
// offset. A rival on a track below these scores too low to matter.
constexpr size_t kTracksSearchedForRivals = 4;
// Rival offsets looked for on each of those tracks.
constexpr int kPeaksPerTrack = 3;
// Candidates that share the belief with one another (ambiguityShare).
constexpr size_t kRivalsWeighed = 8;
// An offset whose score lies within this many spreads of the best is a
// close alternative and is reported.
constexpr double kCloseSpreads = 3.0;
constexpr size_t kMaxAlternatives = 4;
// Tracks whose every vote counts once the rare hashes have voted: far more
// than the candidates and rivals weighed, so that those are scored in full.
constexpr size_t kLeadingTracks = 16;

// Votes of one offset window: those within the tolerance of `centre`, as
// [first, last) of the track's votes sorted by offset.
std::pair<size_t, size_t> window(std::span<const Vote> votes, int64_t centre)
{
    const auto lo = std::lower_bound(votes.begin(), votes.end(), centre - kOffsetTolerance,
                                     [](const Vote &v, int64_t o) { return v.offset < o; });
    const auto hi = std::upper_bound(lo, votes.end(), centre + kOffsetTolerance,
                                     [](int64_t o, const Vote &v) { return o < v.offset; });
    return {static_cast<size_t>(lo - votes.begin()), static_cast<size_t>(hi - votes.begin())};
}

// The score of one offset: a record may align at two neighbouring offsets
// (the same hash on both grids); it counts once.
Peak scorePeak(std::span<const Vote> votes, int64_t centre, std::vector<uint32_t> &seen, uint32_t &stamp)
{
    const auto [lo, hi] = window(votes, centre);
    ++stamp;
    int score = 0;
    double sum = 0;
    for (size_t i = lo; i < hi; ++i) {
        sum += static_cast<double>(votes[i].offset);
        if (seen[votes[i].query] != stamp) {
            seen[votes[i].query] = stamp;
            ++score;
        }
    }
    const double mean = hi > lo ? sum / static_cast<double>(hi - lo) : static_cast<double>(centre);
    return {votes.front().track, centre, score, mean};
}

// Calls visit(centre, votes in its window) for every distinct offset of one
// track's votes (sorted by offset).
template <class Visit>
void forEachWindow(std::span<const Vote> votes, Visit visit)
{
    size_t lo = 0, hi = 0;
    for (size_t i = 0; i < votes.size();) {
        const int64_t centre = votes[i].offset;
        while (votes[lo].offset < centre - kOffsetTolerance)
            ++lo;
        while (hi < votes.size() && votes[hi].offset <= centre + kOffsetTolerance)
            ++hi;
        visit(centre, static_cast<int>(hi - lo));
        while (i < votes.size() && votes[i].offset == centre)
            ++i;
    }
}

// The best offset of one track: the window of 2 * tolerance + 1 offsets
// that holds the most votes, scored by its distinct records.
Peak bestPeak(std::span<const Vote> votes, std::vector<uint32_t> &seen, uint32_t &stamp)
{
    int64_t bestCentre = votes.front().offset;
    int bestCount = -1;
    forEachWindow(votes, [&](int64_t centre, int count) {
        if (count > bestCount) {
            bestCount = count;
            bestCentre = centre;
        }
    });
    return scorePeak(votes, bestCentre, seen, stamp);
}

// Up to `count` offsets of one track, the busiest windows first, no two
// within kDistinctOffsetFrames of each other.
std::vector<Peak> distinctPeaks(std::span<const Vote> votes, int count, std::vector<uint32_t> &seen,
                                uint32_t &stamp)
{
    std::vector<std::pair<int, int64_t>> windows;  // (votes, centre)
    forEachWindow(votes, [&](int64_t centre, int n) { windows.push_back({n, centre}); });
    std::sort(windows.begin(), windows.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<Peak> peaks;
    for (const auto &[n, centre] : windows) {
        if (static_cast<int>(peaks.size()) >= count)
            break;
        const bool apart = std::all_of(peaks.begin(), peaks.end(), [&](const Peak &p) {
            return std::abs(p.offset - centre) >= kDistinctOffsetFrames;
        });
        if (apart)
            peaks.push_back(scorePeak(votes, centre, seen, stamp));
    }
    return peaks;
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

bool byScore(const Peak &a, const Peak &b)
{
    if (a.score != b.score)
        return a.score > b.score;
    return a.track != b.track ? a.track < b.track : a.offset < b.offset;
}

// Every candidate offset worth weighing, best first: the best offset of
// each track, and rival offsets on the leading tracks.
std::vector<Peak> candidatePeaks(std::vector<Vote> &votes, size_t queryRecords, int top)
{
    orderVotes(votes);
    struct TrackVotes {
        size_t first, count;
    };
    std::vector<Peak> best;
    std::vector<TrackVotes> ranges;
    std::vector<uint32_t> seen(queryRecords, 0);
    uint32_t stamp = 0;
    const std::span<const Vote> all(votes);
    for (size_t i = 0; i < votes.size();) {
        size_t j = i;
        while (j < votes.size() && votes[j].track == votes[i].track)
            ++j;
        best.push_back(bestPeak(all.subspan(i, j - i), seen, stamp));
        ranges.push_back({i, j - i});
        i = j;
    }
    std::vector<size_t> order(best.size());
    for (size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return byScore(best[a], best[b]); });
    const size_t searched = std::min(order.size(), std::max(kTracksSearchedForRivals, static_cast<size_t>(top)));
    std::vector<Peak> peaks;
    for (size_t k = 0; k < order.size(); ++k) {
        if (k >= searched) {
            peaks.push_back(best[order[k]]);
            continue;
        }
        const TrackVotes r = ranges[order[k]];
        for (const Peak &p : distinctPeaks(all.subspan(r.first, r.count), std::max(kPeaksPerTrack, top), seen, stamp))
            peaks.push_back(p);
    }
    std::sort(peaks.begin(), peaks.end(), byScore);
    return peaks;
}

// The most postings a hash may have and still vote: factor times the median
// postings of the query's hashes that the index holds; 0 when none is too
// common (or the factor is 0).
uint64_t commonHashLimit(const std::vector<uint64_t> &postingsOf, double factor)
{
    if (factor <= 0)
        return 0;
    std::vector<uint64_t> held;
    for (const uint64_t n : postingsOf)
        if (n > 0)
            held.push_back(n);
    if (held.empty())
        return 0;
    const auto middle = held.begin() + static_cast<long>(held.size() / 2);
    std::nth_element(held.begin(), middle, held.end());
    const double limit = std::ceil(factor * static_cast<double>(*middle));
    const uint64_t most = *std::max_element(held.begin(), held.end());
    return limit >= static_cast<double>(most) ? 0 : static_cast<uint64_t>(limit);
}

uint64_t smallestPostings(const std::vector<uint64_t> &postingsOf)
{
    uint64_t least = UINT64_MAX;
    for (const uint64_t n : postingsOf)
        if (n > 0)
            least = std::min(least, n);
    return least;
}

} // namespace

int defaultScoreThreshold(int sampleRate)
{
    const double scaled = static_cast<double>(kThresholdAt8000) * sampleRate / kThresholdReferenceRate;
    return std::max(1, static_cast<int>(std::lround(scaled)));
}

int scoreThreshold(int sampleRate, uint64_t votes, double indexSeconds)
{
    const double base = defaultScoreThreshold(sampleRate);
    const double frames = indexSeconds * sampleRate / kHopSamples;
    if (frames <= 0)
        return static_cast<int>(base);
    const double lambda = 3.0 * static_cast<double>(votes) / frames;
    const double lengthFactor =
        std::max(kLeastThresholdShare, std::pow(lambda / kReferenceChanceVotes, kChanceVotesExponent));
    const double sizeTerm =
        std::max(0.0, std::log(indexSeconds / (kReferenceIndexHours * 3600))) * base / kThresholdPerTailScale;
    return static_cast<int>(std::lround(base * lengthFactor + sizeTerm));
}

size_t minimumRecords(int threshold) { return static_cast<size_t>(std::max(1, threshold)) * 3 / 2; }

double confidenceForScore(int score, int threshold)
{
    const double scale = std::max(1.0, threshold / kThresholdPerTailScale);
    return 1.0 / (1.0 + std::exp(-(score - threshold) / scale));
}

double ambiguityShare(int score, std::span<const int> rivals)
{
    // 1.7 z makes the logistic follow the normal distribution function.
    double odds = 0;
    for (const int r : rivals) {
        const double spread = std::sqrt(std::max(1.0, static_cast<double>(score) + r));
        odds += std::exp(-1.7 * (score - r) / spread);
    }
    return 1.0 / (1.0 + odds);
}

MatchResult matchLandmarks(FingerprintStore &store, std::span<const Landmark> query, const MatchOptions &options,
                           int sampleRate)
{
    MatchResult result;
    result.queryRecords = query.size();

    const QueryByHash q = orderByHash(query);
    // The postings as the store hands them out, 8 bytes each (track, frame),
    // in runs of one hash; a vote is a posting and a query record of its
    // hash, made only when it is counted.
    std::vector<uint64_t> postings;
    struct Run {
        size_t end;                      // of its postings
        uint32_t recordFirst, recordEnd;  // its hash's query records
        uint32_t hashIndex;
    };
    std::vector<Run> runs;
    std::vector<uint64_t> postingsOf(q.hashes.size(), 0);  // per distinct query hash
    uint64_t held = 0;
    store.lookup(q.hashes, [&](uint32_t hash, int64_t track, uint32_t frame) {
        if (track < 0 || track > int64_t{UINT32_MAX})
            throw StoreError("the index holds a track id out of range: " + std::to_string(track));
        if (runs.empty() || q.hashes[runs.back().hashIndex] != hash) {
            const auto [lo, hi] = std::equal_range(q.records.begin(), q.records.end(), Landmark{0, hash},
                                                   [](const Landmark &a, const Landmark &b) { return a.hash < b.hash; });
            const auto h = std::lower_bound(q.hashes.begin(), q.hashes.end(), hash);
            if (h == q.hashes.end() || *h != hash)
                return;  // not asked for
            runs.push_back({postings.size(), static_cast<uint32_t>(lo - q.records.begin()),
                            static_cast<uint32_t>(hi - q.records.begin()),
                            static_cast<uint32_t>(h - q.hashes.begin())});
        }
        postings.push_back(static_cast<uint64_t>(track) << 32 | frame);
        ++runs.back().end;
        ++postingsOf[runs.back().hashIndex];
        held += runs.back().recordEnd - runs.back().recordFirst;
    });
    // Appends the votes of the runs that `take` accepts, of the postings
    // that `keep` accepts.
    const auto castVotes = [&](std::vector<Vote> &into, auto take, auto keep) {
        size_t first = 0;
        for (const Run &r : runs) {
            if (take(r))
                for (size_t i = first; i < r.end; ++i) {
                    const int64_t track = static_cast<int64_t>(postings[i] >> 32);
                    if (!keep(track))
                        continue;
                    const int64_t frame = static_cast<int64_t>(postings[i] & 0xFFFFFFFFu);
                    for (uint32_t id = r.recordFirst; id < r.recordEnd; ++id)
                        into.push_back({track, frame - int64_t{q.records[id].frame}, id});
                }
            first = r.end;
        }
    };
    const auto all = [](const auto &) { return true; };
    result.votes = held;
    result.countedVotes = held;
    if (options.threshold > 0) {
        result.threshold = options.threshold;
    } else {
        const double seconds = options.indexSeconds > 0 ? options.indexSeconds : store.stats().seconds;
        result.threshold = scoreThreshold(sampleRate, result.votes, seconds);
    }
    result.tooFewRecords = query.size() < minimumRecords(result.threshold);
    if (held == 0)
        return result;

    const int top = std::max(1, options.top);
    const double factor = options.commonHashFactor < 0 ? kCommonHashFactor : options.commonHashFactor;
    std::vector<Peak> peaks;
    const uint64_t limit = commonHashLimit(postingsOf, factor);
    if (limit > 0 && limit >= smallestPostings(postingsOf)) {
        // Rare hashes first: their votes alone find the leading tracks; the
        // common hashes' votes then count for those tracks only.
        const auto rareRun = [&](const Run &r) { return postingsOf[r.hashIndex] <= limit; };
        std::vector<Vote> rare;
        size_t rareHeld = 0, first = 0;
        for (const Run &r : runs) {
            if (rareRun(r))
                rareHeld += (r.end - first) * (r.recordEnd - r.recordFirst);
            first = r.end;
        }
        rare.reserve(rareHeld);
        castVotes(rare, rareRun, all);
        const std::vector<Peak> firstPeaks = candidatePeaks(rare, q.records.size(), top);
        std::vector<int64_t> leading;
        for (const Peak &p : firstPeaks) {
            if (leading.size() >= std::max(kLeadingTracks, static_cast<size_t>(top)))
                break;
            if (std::find(leading.begin(), leading.end(), p.track) == leading.end())
                leading.push_back(p.track);
        }
        std::sort(leading.begin(), leading.end());
        const auto isLeading = [&](int64_t track) { return std::binary_search(leading.begin(), leading.end(), track); };
        std::vector<Vote> votes;
        castVotes(votes, all, isLeading);
        result.countedVotes = rare.size() + votes.size() -
                              static_cast<size_t>(std::count_if(rare.begin(), rare.end(),
                                                                [&](const Vote &v) { return isLeading(v.track); }));
        peaks = candidatePeaks(votes, q.records.size(), top);
        for (const Peak &p : firstPeaks)
            if (!isLeading(p.track))
                peaks.push_back(p);
        std::sort(peaks.begin(), peaks.end(), byScore);
    } else {
        std::vector<Vote> votes;
        votes.reserve(held);
        castVotes(votes, all, all);
        peaks = candidatePeaks(votes, q.records.size(), top);
    }
    result.bestScore = peaks.front().score;
    const double secondsPerFrame = static_cast<double>(kHopSamples) / sampleRate;
    const size_t weighed = std::min(peaks.size(), std::max(kRivalsWeighed, static_cast<size_t>(top)));
    const auto candidate = [&](size_t k) {
        std::vector<int> rivals;
        for (size_t r = 0; r < weighed; ++r)
            if (r != k)
                rivals.push_back(peaks[r].score);
        const Peak &p = peaks[k];
        const double confidence = confidenceForScore(p.score, result.threshold) * ambiguityShare(p.score, rivals);
        return MatchCandidate{p.track, p.offset, p.meanOffset * secondsPerFrame, p.score, confidence};
    };
    for (size_t k = 0; k < peaks.size() && static_cast<int>(k) < top; ++k) {
        if (peaks[k].score < result.threshold)
            break;
        result.matches.push_back(candidate(k));
    }
    if (result.matches.empty()) {
        result.belowThreshold = candidate(0);
        return result;
    }
    const int best = peaks.front().score;
    for (size_t k = 1; k < peaks.size() && result.alternatives.size() < kMaxAlternatives; ++k) {
        const double spread = std::sqrt(static_cast<double>(best + peaks[k].score));
        if (best - peaks[k].score > kCloseSpreads * spread)
            break;
        result.alternatives.push_back(candidate(k));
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
