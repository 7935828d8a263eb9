#include "index/matcher.h"

#include "index/posting_lookup.h"
#include "index/vote_buckets.h"
#include "index/vote_order.h"
#include "index/vote_stages.h"
#include "index/vote_windows.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <optional>

namespace sonmark::index {
namespace {

// A vote: a query record and a posting of its hash. Held as a 64-bit key
// (VoteKeyLayout) when the query's spans allow, as this otherwise.
struct Vote {
    int64_t track;
    int64_t offset;
    uint32_t query;  // index of the query record
};

// Reads the fields of votes of either form.
struct WideVotes {
    using Element = Vote;
    int64_t track(const Vote &v) const { return v.track; }
    int64_t offset(const Vote &v) const { return v.offset; }
    uint32_t query(const Vote &v) const { return v.query; }
};
struct PackedVotes {
    using Element = uint64_t;
    VoteKeyLayout layout;
    int64_t track(uint64_t k) const { return layout.track(k); }
    int64_t offset(uint64_t k) const { return layout.offset(k); }
    uint32_t query(uint64_t k) const { return layout.query(k); }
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
// Tracks whose every vote counts once the rarest hashes have voted: far
// more than the candidates and rivals weighed, so that those are scored in
// full.
constexpr size_t kLeadingTracks = 16;

// Votes of one offset window: those within the tolerance of `centre`, as
// [first, last) of the track's votes sorted by offset.
template <class Form>
std::pair<size_t, size_t> window(std::span<const typename Form::Element> votes, const Form &f, int64_t centre)
{
    using E = typename Form::Element;
    const auto lo = std::partition_point(votes.begin(), votes.end(),
                                         [&](const E &v) { return f.offset(v) < centre - kOffsetTolerance; });
    const auto hi =
        std::partition_point(lo, votes.end(), [&](const E &v) { return f.offset(v) <= centre + kOffsetTolerance; });
    return {static_cast<size_t>(lo - votes.begin()), static_cast<size_t>(hi - votes.begin())};
}

// The score of one offset: a record may align at two neighbouring offsets
// (the same hash on both grids); it counts once.
template <class Form>
Peak scorePeak(std::span<const typename Form::Element> votes, const Form &f, int64_t centre,
               std::vector<uint32_t> &seen, uint32_t &stamp)
{
    const auto [lo, hi] = window(votes, f, centre);
    ++stamp;
    int score = 0;
    double sum = 0;
    for (size_t i = lo; i < hi; ++i) {
        sum += static_cast<double>(f.offset(votes[i]));
        const uint32_t query = f.query(votes[i]);
        if (seen[query] != stamp) {
            seen[query] = stamp;
            ++score;
        }
    }
    const double mean = hi > lo ? sum / static_cast<double>(hi - lo) : static_cast<double>(centre);
    return {f.track(votes.front()), centre, score, mean};
}

// Calls visit(centre, votes in its window) for every distinct offset of one
// track's votes (sorted by offset).
template <class Form, class Visit>
void forEachWindow(std::span<const typename Form::Element> votes, const Form &f, Visit visit)
{
    size_t lo = 0, hi = 0;
    for (size_t i = 0; i < votes.size();) {
        const int64_t centre = f.offset(votes[i]);
        while (f.offset(votes[lo]) < centre - kOffsetTolerance)
            ++lo;
        while (hi < votes.size() && f.offset(votes[hi]) <= centre + kOffsetTolerance)
            ++hi;
        visit(centre, static_cast<int>(hi - lo));
        while (i < votes.size() && f.offset(votes[i]) == centre)
            ++i;
    }
}

// Whether more than `most` of one track's votes (sorted by offset) lie
// within one window's width: when not, no window holds more than `most`.
// A cheap test, without branches, that rules out most tracks of a large
// catalogue before their windows are counted.
template <class Form>
bool holdsCloseVotes(std::span<const typename Form::Element> votes, const Form &f, size_t most)
{
    if (votes.size() <= most)
        return false;
    bool close = false;
    for (size_t i = 0; i + most < votes.size(); ++i)
        close |= f.offset(votes[i + most]) - f.offset(votes[i]) <= 2 * kOffsetTolerance;
    return close;
}

// The best offset of one track is the window of 2 * tolerance + 1 offsets
// that holds the most votes (the first of equals), scored by its distinct
// records. Its centre and votes:
template <class Form>
std::pair<int64_t, int> busiestWindow(std::span<const typename Form::Element> votes, const Form &f)
{
    int64_t bestCentre = f.offset(votes.front());
    int bestCount = -1;
    forEachWindow(votes, f, [&](int64_t centre, int count) {
        if (count > bestCount) {
            bestCount = count;
            bestCentre = centre;
        }
    });
    return {bestCentre, bestCount};
}

// Up to `count` offsets of one track, the busiest windows first, no two
// within kDistinctOffsetFrames of each other.
template <class Form>
std::vector<Peak> distinctPeaks(std::span<const typename Form::Element> votes, const Form &f, int count,
                                std::vector<uint32_t> &seen, uint32_t &stamp)
{
    std::vector<std::pair<int, int64_t>> windows;  // (votes, centre)
    forEachWindow(votes, f, [&](int64_t centre, int n) { windows.push_back({n, centre}); });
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
            peaks.push_back(scorePeak(votes, f, centre, seen, stamp));
    }
    return peaks;
}

bool byScore(const Peak &a, const Peak &b)
{
    if (a.score != b.score)
        return a.score > b.score;
    return a.track != b.track ? a.track < b.track : a.offset < b.offset;
}

// Votes held as one array, read through one form: a view of one bucket.
template <class Form>
struct OneBucket {
    std::span<const typename Form::Element> votes;
    Form form;
    size_t buckets() const { return 1; }
    template <class Visit>
    void visit(size_t, Visit &&v) const
    {
        v(votes, form);
    }
};

// The votes in buckets of consecutive tracks.
struct ManyBuckets {
    const VoteBuckets *set;
    size_t buckets() const { return set->buckets(); }
    template <class Visit>
    void visit(size_t b, Visit &&v) const
    {
        v(set->votesOf(b), set->form(b));
    }
};

// The first `keep` (at least max(kTracksSearchedForRivals, top)) of every
// candidate offset worth weighing, best first: the best offset of each
// track, and rival offsets on the leading tracks. view: buckets of votes in
// track order, each ordered by track, then offset. Only the `keep` tracks
// with the best offsets can give those: every other track gives its best
// offset alone, below theirs.
template <class View>
std::vector<Peak> candidatePeaks(const View &view, size_t queryRecords, int top, size_t keep)
{
    struct TrackVotes {
        size_t bucket, first, count;
    };
    std::vector<Peak> best;
    std::vector<TrackVotes> ranges;
    std::vector<uint32_t> seen(queryRecords, 0);
    uint32_t stamp = 0;
    // The least of the `keep` best scores so far (a min-heap): a later track
    // (a higher id, so behind on equal scores) whose busiest window holds no
    // more votes cannot score above it, and is not scored.
    std::vector<int> leaders;
    const auto beaten = [&](int most) { return leaders.size() >= keep && most <= leaders.front(); };
    for (size_t b = 0; b < view.buckets(); ++b)
        view.visit(b, [&](const auto votes, const auto &f) {
            for (size_t i = 0; i < votes.size();) {
                const int64_t track = f.track(votes[i]);
                size_t j = i + 1;
                while (j < votes.size() && f.track(votes[j]) == track)
                    ++j;
                const auto trackVotes = votes.subspan(i, j - i);
                const size_t first = i;
                i = j;
                if (leaders.size() >= keep && !holdsCloseVotes(trackVotes, f, static_cast<size_t>(leaders.front())))
                    continue;
                const auto [centre, most] = busiestWindow(trackVotes, f);
                if (beaten(most))
                    continue;
                const Peak peak = scorePeak(trackVotes, f, centre, seen, stamp);
                best.push_back(peak);
                ranges.push_back({b, first, trackVotes.size()});
                if (leaders.size() < keep) {
                    leaders.push_back(peak.score);
                    std::push_heap(leaders.begin(), leaders.end(), std::greater<>());
                } else if (peak.score > leaders.front()) {
                    std::pop_heap(leaders.begin(), leaders.end(), std::greater<>());
                    leaders.back() = peak.score;
                    std::push_heap(leaders.begin(), leaders.end(), std::greater<>());
                }
            }
        });
    std::vector<size_t> order(best.size());
    std::iota(order.begin(), order.end(), size_t{0});
    const auto better = [&](size_t a, size_t b) { return byScore(best[a], best[b]); };
    const size_t kept = std::min(order.size(), keep);
    if (kept < order.size())
        std::nth_element(order.begin(), order.begin() + static_cast<long>(kept), order.end(), better);
    std::sort(order.begin(), order.begin() + static_cast<long>(kept), better);
    const size_t searched = std::min(kept, std::max(kTracksSearchedForRivals, static_cast<size_t>(top)));
    std::vector<Peak> peaks;
    for (size_t k = 0; k < kept; ++k) {
        if (k >= searched) {
            peaks.push_back(best[order[k]]);
            continue;
        }
        const TrackVotes r = ranges[order[k]];
        view.visit(r.bucket, [&](const auto votes, const auto &f) {
            for (const Peak &p : distinctPeaks(votes.subspan(r.first, r.count), f, std::max(kPeaksPerTrack, top), seen,
                                               stamp))
                peaks.push_back(p);
        });
    }
    std::sort(peaks.begin(), peaks.end(), byScore);
    if (peaks.size() > keep)
        peaks.resize(keep);
    return peaks;
}

// Bounds of the tracks, offsets and query records of a set of votes.
struct VoteSpans {
    int64_t minTrack = INT64_MAX, maxTrack = INT64_MIN, minOffset = INT64_MAX, maxOffset = INT64_MIN;
    uint32_t maxQuery = 0;
    size_t count = 0;
};

// The votes of one scoring, as packed keys when their spans allow.
class VoteSet {
public:
    // emit(push) calls push(track, offset, query) for every vote; it is
    // called twice, for the spans, then for the votes.
    template <class Emit>
    void build(Emit emit)
    {
        VoteSpans spans;
        emit([&](int64_t track, int64_t offset, uint32_t query) {
            spans.minTrack = std::min(spans.minTrack, track);
            spans.maxTrack = std::max(spans.maxTrack, track);
            spans.minOffset = std::min(spans.minOffset, offset);
            spans.maxOffset = std::max(spans.maxOffset, offset);
            spans.maxQuery = std::max(spans.maxQuery, query);
            ++spans.count;
        });
        build(emit, spans);
    }

    // The same with the spans known (bounds that hold every vote, and the
    // number of votes), emit called once.
    template <class Emit>
    void build(Emit emit, const VoteSpans &spans)
    {
        const size_t n = spans.count;
        const int64_t minTrack = spans.minTrack, maxTrack = spans.maxTrack;
        const int64_t minOffset = spans.minOffset, maxOffset = spans.maxOffset;
        const uint32_t maxQuery = spans.maxQuery;
        keys_.clear();
        wide_.clear();
        bucketed_ = false;
        buckets_.release();
        if (n == 0) {
            packed_ = true;
            return;
        }
        // Small sets sort as one array (in cache anyway), large ones in
        // buckets when 4 bytes a vote hold them.
        VoteBucketLayout bucketLayout;
        if (n >= kLeastBucketedVotes &&
            bucketLayout.fit(minTrack, maxTrack, minOffset, maxOffset, maxQuery, static_cast<uint64_t>(n))) {
            bucketed_ = true;
            packed_ = false;
            buckets_.build(bucketLayout, n, emit);
            return;
        }
        packed_ = form_.layout.fit(minTrack, maxTrack, minOffset, maxOffset, maxQuery);
        if (packed_) {
            keys_.reserve(n);
            emit([&](int64_t track, int64_t offset, uint32_t query) { keys_.push_back(form_.layout.key(track, offset, query)); });
            orderVoteKeys(keys_, form_.layout, scratch_);
        } else {
            wide_.reserve(n);
            emit([&](int64_t track, int64_t offset, uint32_t query) { wide_.push_back({track, offset, query}); });
            std::sort(wide_.begin(), wide_.end(), [](const Vote &a, const Vote &b) {
                return a.track != b.track ? a.track < b.track : a.offset < b.offset;
            });
        }
    }

    size_t size() const { return bucketed_ ? buckets_.size() : packed_ ? keys_.size() : wide_.size(); }

    // Empties the set; gives its memory back when it is large, else keeps
    // it for the next query of the thread.
    void release()
    {
        constexpr size_t kKeptKeys = size_t{1} << 22;  // 32 MB
        keys_.clear();
        scratch_.clear();
        wide_.clear();
        buckets_.release();
        bucketed_ = false;
        if (keys_.capacity() > kKeptKeys || scratch_.capacity() > kKeptKeys) {
            keys_ = {};
            scratch_ = {};
        }
        wide_ = {};
    }

    std::vector<Peak> peaks(size_t queryRecords, int top, size_t keep) const
    {
        if (size() == 0)
            return {};
        if (bucketed_)
            return candidatePeaks(ManyBuckets{&buckets_}, queryRecords, top, keep);
        if (packed_)
            return candidatePeaks(OneBucket<PackedVotes>{keys_, form_}, queryRecords, top, keep);
        return candidatePeaks(OneBucket<WideVotes>{wide_, {}}, queryRecords, top, keep);
    }

    // push(track, offset, query) for every vote of `track`; returns how many.
    template <class Push>
    size_t forEachOfTrack(int64_t track, Push &&push) const
    {
        if (bucketed_) {
            const size_t b = buckets_.bucketOf(track);
            return b < buckets_.buckets() ? ofTrack(buckets_.votesOf(b), buckets_.form(b), track, push) : 0;
        }
        return packed_ ? ofTrack(std::span<const uint64_t>(keys_), form_, track, push)
                       : ofTrack(std::span<const Vote>(wide_), WideVotes{}, track, push);
    }

private:
    template <class Form, class Push>
    static size_t ofTrack(std::span<const typename Form::Element> votes, const Form &f, int64_t track, Push &push)
    {
        using E = typename Form::Element;
        const auto lo = std::partition_point(votes.begin(), votes.end(), [&](const E &v) { return f.track(v) < track; });
        const auto hi = std::partition_point(lo, votes.end(), [&](const E &v) { return f.track(v) <= track; });
        for (auto it = lo; it != hi; ++it)
            push(track, f.offset(*it), f.query(*it));
        return static_cast<size_t>(hi - lo);
    }

    // Below this many votes one array sorts in cache.
    static constexpr size_t kLeastBucketedVotes = 50000;
    bool packed_ = true, bucketed_ = false;
    VoteBuckets buckets_;
    PackedVotes form_;
    std::vector<uint64_t> keys_, scratch_;
    std::vector<Vote> wide_;
};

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

// The hashes the index holds, ascending.
std::vector<uint32_t> heldHashes(std::span<const uint64_t> postingsOf)
{
    std::vector<uint32_t> held;
    for (uint32_t i = 0; i < postingsOf.size(); ++i)
        if (postingsOf[i] > 0)
            held.push_back(i);
    return held;
}

// The most postings a hash may have and still vote: factor times the median
// postings of the query's hashes that the index holds; 0 when none is too
// common (or the factor is 0).
uint64_t commonHashLimit(std::span<const uint64_t> postingsOf, double factor)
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
    // The query records of distinct hash i: [recordStart[i], recordStart[i + 1]).
    std::vector<uint32_t> recordStart;
    recordStart.reserve(q.hashes.size() + 1);
    for (uint32_t id = 0; id < q.records.size(); ++id)
        if (id == 0 || q.records[id].hash != q.records[id - 1].hash)
            recordStart.push_back(id);
    recordStart.push_back(static_cast<uint32_t>(q.records.size()));
    const auto recordsOf = [&](uint32_t i) { return uint64_t{recordStart[i + 1] - recordStart[i]}; };

    // The postings per hash first: they give the votes the clip draws (for
    // the threshold) and which hashes are common, before any is decoded.
    const std::unique_ptr<PostingLookup> lookup = store.beginLookup(q.hashes);
    const std::span<const uint64_t> postingsOf = lookup->counts();
    uint64_t held = 0;
    for (uint32_t i = 0; i < postingsOf.size(); ++i)
        held += postingsOf[i] * recordsOf(i);
    result.votes = held;
    result.countedVotes = held;
    const double indexSeconds = options.indexSeconds > 0 ? options.indexSeconds : store.stats().seconds;
    result.threshold = options.threshold > 0 ? options.threshold : scoreThreshold(sampleRate, result.votes, indexSeconds);
    result.tooFewRecords = query.size() < minimumRecords(result.threshold);
    if (held == 0)
        return result;

    const int top = std::max(1, options.top);
    const double factor = options.commonHashFactor < 0 ? kCommonHashFactor : options.commonHashFactor;
    // The candidates read below: the matches, the rivals they are weighed
    // against and the alternatives.
    const size_t keep = std::max({kRivalsWeighed, static_cast<size_t>(top), kMaxAlternatives + 1});
    // Every vote of the postings fetched: a posting and each query record
    // of its hash.
    // The working space of one thread's queries: a 10 s clip against 1 000 h
    // makes over half a million votes, and fresh pages for them every query
    // cost more than reusing them.
    struct Scratch {
        PostingRuns fetched;
        VoteSet first, second;
    };
    static thread_local Scratch scratch;
    struct Release {
        ~Release()
        {
            scratch.fetched.clear();
            if (scratch.fetched.postings.capacity() > (size_t{1} << 22))
                scratch.fetched = {};
            scratch.first.release();
            scratch.second.release();
        }
    } release;
    PostingRuns &fetched = scratch.fetched;
    fetched.clear();
    // The query records that vote, per hash: [recordFrom[i], recordTo[i]),
    // every record of the hash or those of one window of a long query.
    const std::span<const uint32_t> allFrom(recordStart.data(), q.hashes.size());
    const std::span<const uint32_t> allTo(recordStart.data() + 1, q.hashes.size());
    std::span<const uint32_t> recordFrom = allFrom, recordTo = allTo;
    const auto votesOf = [&](auto &&push) {
        size_t first = 0;
        for (const PostingRuns::Run &r : fetched.runs) {
            for (size_t i = first; i < r.end; ++i) {
                const int64_t track = postingTrack(fetched.postings[i]);
                const int64_t frame = postingFrame(fetched.postings[i]);
                for (uint32_t id = recordFrom[r.hash]; id < recordTo[r.hash]; ++id)
                    push(track, frame - int64_t{q.records[id].frame}, id);
            }
            first = r.end;
        }
    };
    // The spans of those votes from the postings alone (one pass over
    // them, not over every vote): the query records of a hash are in frame
    // order.
    const auto spansOf = [&] {
        VoteSpans s;
        size_t first = 0;
        for (const PostingRuns::Run &r : fetched.runs) {
            uint64_t lowTrack = UINT64_MAX, highTrack = 0;
            uint32_t lowFrame = UINT32_MAX, highFrame = 0;
            for (size_t i = first; i < r.end; ++i) {
                const uint64_t p = fetched.postings[i];
                lowTrack = std::min(lowTrack, p >> 32);
                highTrack = std::max(highTrack, p >> 32);
                lowFrame = std::min(lowFrame, static_cast<uint32_t>(p));
                highFrame = std::max(highFrame, static_cast<uint32_t>(p));
            }
            const uint32_t firstRecord = recordFrom[r.hash], lastRecord = recordTo[r.hash] - 1;
            if (r.end > first && recordTo[r.hash] > recordFrom[r.hash]) {
                s.minTrack = std::min(s.minTrack, static_cast<int64_t>(lowTrack));
                s.maxTrack = std::max(s.maxTrack, static_cast<int64_t>(highTrack));
                s.minOffset = std::min(s.minOffset, int64_t{lowFrame} - int64_t{q.records[lastRecord].frame});
                s.maxOffset = std::max(s.maxOffset, int64_t{highFrame} - int64_t{q.records[firstRecord].frame});
                s.maxQuery = std::max(s.maxQuery, lastRecord);
                s.count += (r.end - first) * (lastRecord + 1 - firstRecord);
            }
            first = r.end;
        }
        return s;
    };
    std::vector<Peak> peaks;
    const size_t leadingCount =
        std::max(options.leadingTracks > 0 ? static_cast<size_t>(options.leadingTracks) : kLeadingTracks,
                 static_cast<size_t>(top));
    std::vector<uint64_t> records;
    std::optional<VoteStages> stages;
    const uint64_t commonLimit = factor > 0 ? commonHashLimit(postingsOf, factor) : 0;
    if (factor > 0) {
        records.resize(postingsOf.size());
        for (uint32_t i = 0; i < records.size(); ++i)
            records[i] = recordsOf(i);
        stages.emplace(VoteStageInput{.postings = postingsOf,
                                      .records = records,
                                      .commonLimit = commonLimit,
                                      .threshold = result.threshold,
                                      .indexFrames = indexSeconds * sampleRate / kHopSamples,
                                      .leadingTracks = leadingCount});
    }
    const size_t searched = std::max(kTracksSearchedForRivals, static_cast<size_t>(top));
    // Enough of the first peaks to name the leading tracks (the tracks
    // searched for rivals give up to kPeaksPerTrack each) and the best of
    // the others.
    const size_t firstKeep = leadingCount + searched * static_cast<size_t>(std::max(kPeaksPerTrack, top) - 1) + keep;
    // The first stage: the rarest hashes of `stage` vote alone, widened
    // until a track leads clearly. Its peaks and leading tracks; its votes
    // are left in `rareVotes`.
    std::vector<Peak> firstPeaks;
    std::vector<int64_t> leading;
    // With mostVotes above 0 it gives up, false, when it would hold more
    // votes than that.
    const auto firstStage = [&](VoteStages &stage, VoteSet &rareVotes, uint64_t mostVotes) {
        const std::span<const uint32_t> rarest = stage.rarest();
        fetched.clear();
        for (size_t read = 0;;) {
            if (mostVotes > 0 && stage.firstVotes() > static_cast<double>(mostVotes))
                return false;
            std::vector<uint32_t> more(rarest.begin() + static_cast<long>(read),
                                       rarest.begin() + static_cast<long>(stage.taken()));
            std::sort(more.begin(), more.end());
            lookup->fetch(more, {}, fetched);
            read = stage.taken();
            rareVotes.build(votesOf, spansOf());
            firstPeaks = rareVotes.peaks(q.records.size(), top, firstKeep);
            leading.clear();
            for (const Peak &p : firstPeaks) {
                if (leading.size() >= leadingCount)
                    break;
                if (std::find(leading.begin(), leading.end(), p.track) == leading.end())
                    leading.push_back(p.track);
            }
            // Done when a track scores as a match and the stage has ranked
            // as many tracks as lead: the rarest hashes of an indexed track
            // are often its own alone, and another version of it must be
            // among the leading tracks too.
            const bool clear = leading.size() >= leadingCount && !firstPeaks.empty() &&
                               stage.leaderIsClear(firstPeaks.front().score);
            if (clear || !stage.widen())
                return true;
        }
    };
    // A long query's first stage runs in windows when it would hold more
    // votes than one may: a clear match stops before (and is answered as
    // by one vote), a noisy clip or one of nothing indexed widens into it.
    const bool staged = stages && stages->taken() < stages->rarest().size();
    const uint64_t most = options.windowVotes > 0 ? options.windowVotes : kWindowVotes;
    std::vector<QueryWindow> windows;
    if (staged) {
        const auto firstVotes = [&](uint32_t i) {
            return postingsOf[i] > 0 && (commonLimit == 0 || postingsOf[i] <= commonLimit) ? postingsOf[i] : 0;
        };
        uint64_t total = 0;
        for (uint32_t i = 0; i < postingsOf.size(); ++i)
            total += firstVotes(i) * recordsOf(i);
        if (total > most) {
            std::vector<FrameVotes> frames(q.records.size());
            for (uint32_t i = 0; i < postingsOf.size(); ++i)
                for (uint32_t id = recordStart[i]; id < recordStart[i + 1]; ++id)
                    frames[id] = {q.records[id].frame, firstVotes(i)};
            windows = queryWindows(std::move(frames), most, sampleRate);
        }
    }
    const bool windowed = staged && !firstStage(*stages, scratch.first, windows.size() > 1 ? most : 0);
    if (windowed) {
        result.voteWindows = windows.size();
        // A long query: the first stage window by window, each window's
        // votes dropped once it has named its leading tracks
        // (index/vote_windows.h); then every vote of the whole query for
        // the union of those tracks.
        VoteSet &rareVotes = scratch.first;
        WindowRecords window;
        std::vector<uint64_t> windowPostings(postingsOf.size()), windowRecords(postingsOf.size());
        std::vector<int64_t> windowLeaders;
        std::vector<Peak> others;  // the windows' peaks: rivals, for tracks that lead in none
        uint64_t rareCounted = 0;  // the windows' votes, but those of their own leading tracks
        for (const QueryWindow w : windows) {
            window.select(q.records, recordStart, w);
            for (size_t i = 0; i < postingsOf.size(); ++i) {
                windowRecords[i] = window.to[i] - window.from[i];
                windowPostings[i] = windowRecords[i] > 0 ? postingsOf[i] : 0;
            }
            VoteStages stage(VoteStageInput{.postings = windowPostings,
                                            .records = windowRecords,
                                            .commonLimit = commonLimit,
                                            .threshold = result.threshold,
                                            .indexFrames = indexSeconds * sampleRate / kHopSamples,
                                            .leadingTracks = leadingCount,
                                            .alignedShare = stages->alignedShare()});
            if (stage.rarest().empty())
                continue;
            recordFrom = window.from;
            recordTo = window.to;
            firstStage(stage, rareVotes, 0);
            rareCounted += rareVotes.size();
            for (const int64_t track : leading)
                rareCounted -= rareVotes.forEachOfTrack(track, [](int64_t, int64_t, uint32_t) {});
            lookup->releasePages();
            windowLeaders.insert(windowLeaders.end(), leading.begin(), leading.end());
            others.insert(others.end(), firstPeaks.begin(), firstPeaks.end());
        }
        recordFrom = allFrom;
        recordTo = allTo;
        std::sort(windowLeaders.begin(), windowLeaders.end());
        windowLeaders.erase(std::unique(windowLeaders.begin(), windowLeaders.end()), windowLeaders.end());
        // Read in as many parts as there were windows, each part's pages let
        // go before the next: the pages a query maps follow a window too.
        fetched.clear();
        const std::vector<uint32_t> held = heldHashes(postingsOf);
        for (size_t k = 0; k < windows.size(); ++k) {
            const size_t from = held.size() * k / windows.size(), to = held.size() * (k + 1) / windows.size();
            lookup->fetch(std::span(held).subspan(from, to - from), windowLeaders, fetched);
            lookup->releasePages();
        }
        VoteSet &leadingVotes = scratch.second;
        leadingVotes.build(votesOf, spansOf());
        result.countedVotes = rareCounted + leadingVotes.size();
        peaks = leadingVotes.peaks(q.records.size(), top, keep);
        // Each other offset once, at the best score a window gave it.
        std::sort(others.begin(), others.end(), [](const Peak &a, const Peak &b) {
            return a.track != b.track ? a.track < b.track : a.offset != b.offset ? a.offset < b.offset : a.score > b.score;
        });
        for (size_t k = 0; k < others.size(); ++k)
            if ((k == 0 || others[k].track != others[k - 1].track || others[k].offset != others[k - 1].offset) &&
                !std::binary_search(windowLeaders.begin(), windowLeaders.end(), others[k].track))
                peaks.push_back(others[k]);
        std::sort(peaks.begin(), peaks.end(), byScore);
    } else if (staged) {
        // The rarest hashes first: their votes alone find the leading
        // tracks; every other hash's votes then count for those tracks
        // only, and are the only ones of those hashes read.
        const std::span<const uint32_t> rarest = stages->rarest();
        VoteSet &rareVotes = scratch.first;
        if (stages->taken() == rarest.size()) {
            // Every hash voted in the first stage.
            peaks = rareVotes.peaks(q.records.size(), top, keep);
        } else {
            std::vector<uint32_t> common(rarest.begin() + static_cast<long>(stages->taken()), rarest.end());
            std::sort(common.begin(), common.end());
            std::sort(leading.begin(), leading.end());
            const auto isLeading = [&](int64_t track) { return std::binary_search(leading.begin(), leading.end(), track); };
            fetched.clear();
            lookup->fetch(common, leading, fetched);
            size_t rareOfLeading = 0;
            VoteSet &leadingVotes = scratch.second;
            leadingVotes.build(
                [&](auto &&push) {
                    rareOfLeading = 0;
                    for (const int64_t track : leading)
                        rareOfLeading += rareVotes.forEachOfTrack(track, push);
                    votesOf(push);
                });
            result.countedVotes = rareVotes.size() + leadingVotes.size() - rareOfLeading;
            peaks = leadingVotes.peaks(q.records.size(), top, keep);
            for (const Peak &p : firstPeaks)
                if (!isLeading(p.track))
                    peaks.push_back(p);
            std::sort(peaks.begin(), peaks.end(), byScore);
        }
    } else {
        lookup->fetch(heldHashes(postingsOf), {}, fetched);
        VoteSet &votes = scratch.first;
        votes.build(votesOf, spansOf());
        peaks = votes.peaks(q.records.size(), top, keep);
    }
    result.bestScore = peaks.front().score;
    result.runnerUpScore = peaks.size() > 1 ? peaks[1].score : 0;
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
