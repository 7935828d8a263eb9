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
    : store_(store), options_(options)
{
    const double framesPerSecond = static_cast<double>(options.sampleRate) / kHopSamples;
    windowFrames_ = static_cast<uint64_t>(std::max(1.0, std::round(options.windowSeconds * framesPerSecond)));
    stepFrames_ = static_cast<uint64_t>(std::max(1.0, std::round(options.stepSeconds * framesPerSecond)));
    nextStep_ = stepFrames_;
}

double StreamMonitor::seconds(double frames) const { return frames * kHopSamples / options_.sampleRate; }

std::vector<SegmentEvent> StreamMonitor::feed(std::span<const Landmark> records, uint64_t completedFrames)
{
    window_.insert(window_.end(), records.begin(), records.end());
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
    if (current_)
        close(seconds(static_cast<double>(nowFrame_)), events);
    return events;
}

std::vector<StreamMonitor::Seen> StreamMonitor::matchWindow()
{
    // Records arrive in frame order, so the window is a run of the deque.
    std::vector<Landmark> query;
    for (const Landmark &l : window_)
        if (l.frame <= nowStep_)
            query.push_back(l);
    RecordingStore recorder(store_);
    const MatchResult result = matchLandmarks(recorder, query,
                                              {.top = kCandidatesPerStep, .threshold = options_.threshold},
                                              options_.sampleRate);
    std::sort(query.begin(), query.end(), byHash);
    std::vector<Seen> seen;
    for (const MatchCandidate &m : result.matches) {
        Seen s{m.track, m.offsetFrames, m.offsetSeconds, m.score, 0, 0};
        std::vector<uint32_t> aligned;
        for (const auto &p : recorder.postings) {
            if (p.track != m.track)
                continue;
            const auto [lo, hi] = std::equal_range(query.begin(), query.end(), Landmark{0, p.hash}, byHash);
            for (auto it = lo; it != hi; ++it) {
                const int64_t offset = int64_t{p.frame} - int64_t{it->frame};
                if (std::abs(offset - m.offsetFrames) <= kOffsetTolerance)
                    aligned.push_back(it->frame);
            }
        }
        std::sort(aligned.begin(), aligned.end());
        aligned.erase(std::unique(aligned.begin(), aligned.end()), aligned.end());
        if (const auto bounds = denseBounds(aligned)) {
            s.firstFrame = bounds->first;
            s.lastFrame = bounds->second;
            seen.push_back(s);
        }
    }
    return seen;
}

void StreamMonitor::step(uint64_t nowFrame, std::vector<SegmentEvent> &events)
{
    nowStep_ = nowFrame;
    const uint64_t oldest = nowFrame > windowFrames_ ? nowFrame - windowFrames_ : 0;
    while (!window_.empty() && window_.front().frame < oldest)
        window_.pop_front();
    const double now = seconds(static_cast<double>(nowFrame));

    const std::vector<Seen> seen = matchWindow();
    const auto isCurrent = [&](const Seen &s) {
        return current_ && s.track == current_->track &&
               std::abs(s.offsetFrames - current_->offsetFrames) <= kSameOffsetFrames;
    };
    // The stream plays one thing at a time: a newcomer must begin where
    // the latest segment ended, or it is that segment's echo or its
    // lingering records.
    // It must also begin inside the window: one whose records run from the
    // window's first frame began before it, and would have been seen then.
    const auto beginsAfterLatest = [&](const Seen &s) {
        const std::optional<Segment> &latest = current_ ? current_ : lastClosed_;
        if (oldest > 0 && s.firstFrame <= oldest + kDenseSpanFrames)
            return false;
        return !latest || s.firstFrame + kBoundaryOverlapFrames >= latest->lastFrame;
    };
    const Seen *same = nullptr;
    for (const Seen &s : seen)
        if (!same && isCurrent(s))
            same = &s;
    if (same) {
        current_->lastFrame = std::max(current_->lastFrame, same->lastFrame);
        current_->bestScore = std::max(current_->bestScore, same->score);
        current_->misses = 0;
    } else if (current_) {
        ++current_->misses;
    }
    const Seen *other = nullptr;
    for (const Seen &s : seen)
        if (!other && !isCurrent(s) && beginsAfterLatest(s))
            other = &s;
    if (other) {
        if (current_)
            close(now, events);
        current_ = Segment{other->track,     other->offsetFrames, other->offsetSeconds, other->firstFrame,
                           other->lastFrame, other->score,        0};
        SegmentEvent e;
        e.kind = SegmentEvent::Kind::kStart;
        e.track = other->track;
        e.streamStart = seconds(other->firstFrame);
        e.trackStart = e.streamStart + other->offsetSeconds;
        e.score = other->score;
        e.reportedAt = now;
        events.push_back(e);
    }
    if (current_ && current_->misses >= options_.missesToClose)
        close(now, events);
}

void StreamMonitor::close(double now, std::vector<SegmentEvent> &events)
{
    SegmentEvent e;
    e.kind = SegmentEvent::Kind::kEnd;
    e.track = current_->track;
    e.streamStart = seconds(current_->firstFrame);
    // The last aligned record is an anchor frame; its frame lasts one
    // analysis frame (four hops).
    e.streamEnd = seconds(current_->lastFrame + 4.0);
    e.trackStart = e.streamStart + current_->offsetSeconds;
    e.trackEnd = e.streamEnd + current_->offsetSeconds;
    e.score = current_->bestScore;
    e.reportedAt = now;
    events.push_back(e);
    lastClosed_ = current_;
    current_.reset();
}

} // namespace sonmark::index
