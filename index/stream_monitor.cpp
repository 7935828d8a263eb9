#include "index/stream_monitor.h"

#include "index/matcher.h"

#include <algorithm>
#include <cmath>

namespace sonmark::index {
namespace {

// Offsets of one track that differ by at most this many frames are the same
// playback: the matcher's window is ±1 frame, and its centre may move by one
// as the window slides.
constexpr int64_t kSameOffsetFrames = 2;

// Candidates kept per step: the current track, a newcomer, and chance
// alignments that must not hide either.
constexpr int kCandidatesPerStep = 4;

// A segment's bounds are where its aligned records are dense: this many
// within kDenseSpanFrames frames (1 s at 8000 Hz).
// A true match aligns tens of records per second, while a chance alignment
// at the same offset turns up about once in several seconds; without this
// a stray record in the audio around a segment would stretch it.
constexpr size_t kDenseRecords = 3;
constexpr uint32_t kDenseSpanFrames = 16;

// A new segment may begin this many frames before the previous one's last
// aligned record (the two frame grids and the records' reach blur a
// boundary); one that begins earlier overlaps it and is an echo: a repeated
// passage of the same music, or a chance alignment.
constexpr uint32_t kBoundaryOverlapFrames = 16;

// Closing rule. The library reports a record once its anchor's pairing
// look-ahead has passed, about this many frames later; records anchored
// after nowFrame - kRecordLagFrames may still come.
constexpr uint64_t kRecordLagFrames = 28;
// A segment ends when its records have stopped aligning for long enough
// that a track still playing would almost surely have aligned some: with a
// share r of its frames aligning, a gap of g frames without one has a chance
// (1 - r)^g. The gap must bring that below kStillPlayingChance, and be at
// least kLeastGapFrames (the grids and the dense-run rule blur the last
// frames). Alignments come in clumps, not independently: in noise a quiet
// passage aligns nothing for a while and the music goes on, so the gap must
// also exceed the longest one seen inside the segment by a margin.
constexpr double kStillPlayingChance = 1e-9;
// The followed segment's least window score: the threshold over this.
constexpr int kFollowedThresholdDivisor = 4;
constexpr uint64_t kLeastGapFrames = 8;
constexpr double kGapOverLongestSeen = 2.0;
// The share of aligned frames is judged over the segment's aligned span
// plus this many frames, so that a segment seen for a second or two is not
// taken for a dense one.
constexpr double kAlignedShareSpanPrior = 16;

// The first and last frames of `frames` (ascending) that start and end a
// dense run; nullopt when there is no such run.
std::optional<std::pair<uint32_t, uint32_t>> denseBounds(const std::vector<uint32_t> &frames)
{
    if (frames.size() < kDenseRecords)
        return std::nullopt;
    std::optional<uint32_t> first, last;
    for (size_t i = 0; i + kDenseRecords - 1 < frames.size(); ++i) {
        if (frames[i + kDenseRecords - 1] - frames[i] <= kDenseSpanFrames) {
            if (!first)
                first = frames[i];
            last = frames[i + kDenseRecords - 1];
        }
    }
    if (!first)
        return std::nullopt;
    return std::pair{*first, *last};
}

// Forwards to a store and keeps every posting its lookups returned, so that
// the monitor can tell which of the window's records aligned with a match.
class RecordingStore final : public FingerprintStore {
public:
    struct Posting {
        uint32_t hash;
        int64_t track;
        uint32_t frame;
    };

    explicit RecordingStore(FingerprintStore &inner) : inner_(inner) {}

    IndexSettings settings() const override { return inner_.settings(); }
    AddResult addTrack(const TrackMeta &meta, std::span<const Landmark> landmarks) override
    {
        return inner_.addTrack(meta, landmarks);
    }
    std::optional<int64_t> findContent(uint64_t contentHash) override { return inner_.findContent(contentHash); }
    std::vector<TrackInfo> tracks() override { return inner_.tracks(); }
    std::optional<TrackInfo> track(int64_t id) override { return inner_.track(id); }
    bool removeTrack(int64_t id) override { return inner_.removeTrack(id); }
    StoreStats stats() override { return inner_.stats(); }
    void lookup(std::span<const uint32_t> hashes, const PostingSink &sink) override
    {
        inner_.lookup(hashes, [&](uint32_t hash, int64_t track, uint32_t frame) {
            postings.push_back({hash, track, frame});
            sink(hash, track, frame);
        });
    }

    std::vector<Posting> postings;

private:
    FingerprintStore &inner_;
};

bool byHash(const Landmark &a, const Landmark &b) { return a.hash < b.hash; }

} // namespace

StreamMonitor::StreamMonitor(FingerprintStore &store, const MonitorOptions &options)
    : store_(store), options_(options), indexSeconds_(store.stats().seconds)
{
    const double framesPerSecond = static_cast<double>(options.sampleRate) / kHopSamples;
    windowFrames_ = static_cast<uint64_t>(std::max(1.0, std::round(options.windowSeconds * framesPerSecond)));
    stepFrames_ = static_cast<uint64_t>(std::max(1.0, std::round(options.stepSeconds * framesPerSecond)));
    nextStep_ = stepFrames_;
    missesToClose_ = std::max(1, static_cast<int>(std::lround(options.missSecondsToClose / options.stepSeconds)));
    if (options_.speeds.empty())
        options_.speeds = {1.0};
    for (const double speed : options_.speeds)
        lanes_.push_back({speed, {}});
}

double StreamMonitor::seconds(double frames) const { return frames * kHopSamples / options_.sampleRate; }

double StreamMonitor::streamSeconds(size_t lane, double laneFrames) const
{
    return seconds(laneFrames / lanes_[lane].speed);
}

uint64_t StreamMonitor::laneFrame(size_t lane, uint64_t streamFrame) const
{
    return static_cast<uint64_t>(std::llround(static_cast<double>(streamFrame) * lanes_[lane].speed));
}

std::vector<SegmentEvent> StreamMonitor::feed(std::span<const Landmark> records, uint64_t completedFrames)
{
    addRecords(0, records);
    return advance(completedFrames);
}

void StreamMonitor::addRecords(size_t lane, std::span<const Landmark> records)
{
    lanes_.at(lane).window.insert(lanes_[lane].window.end(), records.begin(), records.end());
}

std::vector<SegmentEvent> StreamMonitor::advance(uint64_t completedFrames)
{
    nowFrame_ = std::max(nowFrame_, completedFrames);
    std::vector<SegmentEvent> events;
    while (nextStep_ <= nowFrame_) {
        step(nextStep_, events);
        nextStep_ += stepFrames_;
    }
    return events;
}

std::vector<SegmentEvent> StreamMonitor::finish()
{
    std::vector<SegmentEvent> events;
    // The tail since the last step may still open or extend a segment.
    if (nowFrame_ > nowStep_)
        step(nowFrame_, events);
    const double end = seconds(static_cast<double>(nowFrame_));
    if (current_)
        close(end, events);
    unknownUntil(end, end, events);
    return events;
}

std::vector<StreamMonitor::Seen> StreamMonitor::matchWindow(size_t lane, uint64_t laneNow)
{
    // Records arrive in frame order, so the window is a run of the deque.
    std::vector<Landmark> query;
    for (const Landmark &l : lanes_[lane].window)
        if (l.frame <= laneNow)
            query.push_back(l);
    RecordingStore recorder(store_);
    const MatchResult result = matchLandmarks(
        recorder, query,
        {.top = kCandidatesPerStep, .threshold = options_.threshold, .indexSeconds = indexSeconds_},
        options_.sampleRate);
    std::sort(query.begin(), query.end(), byHash);
    // The frames of the window's records that align with `track` at
    // `offsetFrames`, with their dense bounds; nullopt without a dense run.
    const auto alignedAt = [&](int64_t track, int64_t offsetFrames, double offsetSeconds,
                               int score) -> std::optional<Seen> {
        std::vector<uint32_t> aligned;
        for (const auto &p : recorder.postings) {
            if (p.track != track)
                continue;
            const auto [lo, hi] = std::equal_range(query.begin(), query.end(), Landmark{0, p.hash}, byHash);
            for (auto it = lo; it != hi; ++it) {
                const int64_t offset = int64_t{p.frame} - int64_t{it->frame};
                if (std::abs(offset - offsetFrames) <= kOffsetTolerance)
                    aligned.push_back(it->frame);
            }
        }
        std::sort(aligned.begin(), aligned.end());
        aligned.erase(std::unique(aligned.begin(), aligned.end()), aligned.end());
        const auto bounds = denseBounds(aligned);
        if (!bounds)
            return std::nullopt;
        Seen s{track, lane, offsetFrames, offsetSeconds, score < 0 ? static_cast<int>(aligned.size()) : score,
               bounds->first, bounds->second, aligned.size(), 0};
        for (size_t i = 1; i < aligned.size(); ++i)
            if (aligned[i - 1] >= s.firstFrame && aligned[i] <= s.lastFrame)
                s.longestGap = std::max(s.longestGap, aligned[i] - aligned[i - 1]);
        return s;
    };
    std::vector<Seen> seen;
    std::vector<int64_t> tracks;
    for (const MatchCandidate &m : result.matches) {
        // The best offset of each track only: a passage that repeats inside
        // the window is not a newcomer.
        if (std::find(tracks.begin(), tracks.end(), m.track) != tracks.end())
            continue;
        tracks.push_back(m.track);
        if (const auto s = alignedAt(m.track, m.offsetFrames, m.offsetSeconds, m.score))
            seen.push_back(*s);
    }
    // The segment being followed is one hypothesis named in advance, not the
    // best of every (track, offset) of the index: chance alignments at one
    // given offset are rare, so a fraction of the threshold keeps it going
    // through a passage that noise almost drowns.
    if (current_ && current_->lane == lane) {
        const bool found = std::any_of(seen.begin(), seen.end(), [&](const Seen &s) {
            return s.track == current_->track && std::abs(s.offsetFrames - current_->offsetFrames) <= kSameOffsetFrames;
        });
        if (!found) {
            const auto s = alignedAt(current_->track, current_->offsetFrames, current_->offsetSeconds, -1);
            if (s && s->score * kFollowedThresholdDivisor >= result.threshold)
                seen.push_back(*s);
        }
    }
    return seen;
}

bool StreamMonitor::trackStopped(uint64_t laneNow) const
{
    if (laneNow < kRecordLagFrames)
        return false;
    const uint64_t known = laneNow - kRecordLagFrames;
    if (known <= current_->lastFrame)
        return false;
    const double r = std::clamp(current_->alignedPerFrame, 1e-3, 0.999);
    const double gap = std::max({static_cast<double>(kLeastGapFrames), std::log(kStillPlayingChance) / std::log1p(-r),
                                 kGapOverLongestSeen * current_->longestGap});
    return static_cast<double>(known - current_->lastFrame) >= gap;
}

void StreamMonitor::step(uint64_t nowFrame, std::vector<SegmentEvent> &events)
{
    nowStep_ = nowFrame;
    const double now = seconds(static_cast<double>(nowFrame));
    std::vector<Seen> seen;
    std::vector<uint64_t> oldest(lanes_.size());
    for (size_t k = 0; k < lanes_.size(); ++k) {
        const uint64_t laneNow = laneFrame(k, nowFrame);
        oldest[k] = laneNow > windowFrames_ ? laneNow - windowFrames_ : 0;
        auto &window = lanes_[k].window;
        while (!window.empty() && window.front().frame < oldest[k])
            window.pop_front();
        for (const Seen &s : matchWindow(k, laneNow))
            seen.push_back(s);
    }
    std::stable_sort(seen.begin(), seen.end(), [](const Seen &a, const Seen &b) { return a.score > b.score; });

    const auto isCurrent = [&](const Seen &s) {
        return current_ && s.track == current_->track && s.lane == current_->lane &&
               std::abs(s.offsetFrames - current_->offsetFrames) <= kSameOffsetFrames;
    };
    // The stream plays one thing at a time: a newcomer must begin where
    // the latest segment ended, or it is that segment's echo or its
    // lingering records (compared in stream frames: lanes differ in speed).
    // It must also begin inside the window: one whose records run from the
    // window's first frame began before it, and would have been seen then.
    const auto beginsAfterLatest = [&](const Seen &s) {
        const std::optional<Segment> &latest = current_ ? current_ : lastClosed_;
        if (oldest[s.lane] > 0 && s.firstFrame <= oldest[s.lane] + kDenseSpanFrames)
            return false;
        if (!latest)
            return true;
        const double first = s.firstFrame / lanes_[s.lane].speed;
        const double latestLast = latest->lastFrame / lanes_[latest->lane].speed;
        return first + kBoundaryOverlapFrames >= latestLast;
    };
    const Seen *same = nullptr;
    for (const Seen &s : seen)
        if (!same && isCurrent(s))
            same = &s;
    if (same) {
        current_->lastFrame = std::max(current_->lastFrame, same->lastFrame);
        current_->bestScore = std::max(current_->bestScore, same->score);
        current_->alignedPerFrame = static_cast<double>(same->aligned) /
                                    (static_cast<double>(same->lastFrame - same->firstFrame + 1) + kAlignedShareSpanPrior);
        current_->longestGap = std::max(current_->longestGap, same->longestGap);
        current_->misses = 0;
    } else if (current_) {
        ++current_->misses;
    }
    if (!current_) {
        for (const Seen &s : seen) {
            if (resumes(s, now)) {
                current_ = lastClosed_;
                current_->lastFrame = s.lastFrame;
                current_->misses = 0;
                SegmentEvent e;
                e.kind = SegmentEvent::Kind::kResume;
                e.track = current_->track;
                e.streamStart = streamSeconds(current_->lane, current_->firstFrame);
                e.trackStart = seconds(current_->firstFrame) + current_->offsetSeconds;
                e.score = s.score;
                e.reportedAt = now;
                e.speed = lanes_[current_->lane].speed;
                events.push_back(e);
                return;
            }
        }
    }
    const Seen *other = nullptr;
    for (const Seen &s : seen)
        if (!other && !isCurrent(s) && beginsAfterLatest(s))
            other = &s;
    if (other) {
        if (current_)
            close(now, events);
        open(*other, now, events);
        return;  // a segment just opened is judged from the next step on
    }
    if (current_ && (current_->misses >= missesToClose_ || trackStopped(laneFrame(current_->lane, nowFrame)))) {
        close(now, events);
        lastClosedByGap_ = true;
    }
}

void StreamMonitor::open(const Seen &s, double now, std::vector<SegmentEvent> &events)
{
    const double aligned =
        static_cast<double>(s.aligned) / (static_cast<double>(s.lastFrame - s.firstFrame + 1) + kAlignedShareSpanPrior);
    current_ = Segment{s.track,     s.lane,     s.offsetFrames, s.offsetSeconds, s.firstFrame,
                       s.lastFrame, s.score,    0,              aligned,         s.longestGap};
    SegmentEvent e;
    e.kind = SegmentEvent::Kind::kStart;
    e.track = s.track;
    e.streamStart = streamSeconds(s.lane, s.firstFrame);
    e.trackStart = seconds(s.firstFrame) + s.offsetSeconds;
    e.score = s.score;
    e.reportedAt = now;
    e.speed = lanes_[s.lane].speed;
    unknownUntil(e.streamStart, now, events);
    events.push_back(e);
}

void StreamMonitor::close(double now, std::vector<SegmentEvent> &events)
{
    SegmentEvent e;
    e.kind = SegmentEvent::Kind::kEnd;
    e.track = current_->track;
    e.streamStart = streamSeconds(current_->lane, current_->firstFrame);
    // The last aligned record is an anchor frame; its frame lasts one
    // analysis frame (four hops).
    e.streamEnd = streamSeconds(current_->lane, current_->lastFrame + 4.0);
    e.trackStart = seconds(current_->firstFrame) + current_->offsetSeconds;
    e.trackEnd = seconds(current_->lastFrame + 4.0) + current_->offsetSeconds;
    e.score = current_->bestScore;
    e.reportedAt = now;
    e.speed = lanes_[current_->lane].speed;
    events.push_back(e);
    recognisedUntil_ = std::max(recognisedUntil_, e.streamEnd);
    lastClosed_ = current_;
    lastClosedByGap_ = false;
    lastClosedAt_ = now;
    current_.reset();
}

bool StreamMonitor::resumes(const Seen &s, double now) const
{
    // Aligned records at the closed segment's alignment, after its end,
    // within a window's time of closing it: the same playback goes on.
    return lastClosed_ && lastClosedByGap_ && now - lastClosedAt_ <= options_.windowSeconds &&
           s.track == lastClosed_->track && s.lane == lastClosed_->lane &&
           std::abs(s.offsetFrames - lastClosed_->offsetFrames) <= kSameOffsetFrames &&
           s.lastFrame > lastClosed_->lastFrame + kDenseSpanFrames;
}

void StreamMonitor::unknownUntil(double until, double now, std::vector<SegmentEvent> &events)
{
    if (options_.unknownSeconds <= 0 || until - recognisedUntil_ < options_.unknownSeconds)
        return;
    SegmentEvent e;
    e.kind = SegmentEvent::Kind::kUnknown;
    e.streamStart = recognisedUntil_;
    e.streamEnd = until;
    e.reportedAt = now;
    events.push_back(e);
    recognisedUntil_ = until;
}

} // namespace sonmark::index
