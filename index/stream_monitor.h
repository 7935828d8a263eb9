// Watches a long stream for indexed tracks: keeps the records of the last
// few seconds, matches that window against the index at every step, and
// turns the answers into segments (track, where it starts and ends in the
// stream and in the track).
//
// Memory is bounded by the window; each step costs one query of a window's
// length. A segment is reported once its window score clears the threshold,
// and closed when another track takes over or its records stop aligning.
#ifndef SONMARK_INDEX_STREAM_MONITOR_H
#define SONMARK_INDEX_STREAM_MONITOR_H

#include "index/fingerprint_store.h"
#include "index/landmark.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace sonmark::index {

struct MonitorOptions {
    int sampleRate = 0;
    double windowSeconds = 10;  // the length the default threshold was chosen for
    double stepSeconds = 1;     // how often the window is matched
    int threshold = 0;          // 0: defaultScoreThreshold(sampleRate)
    // Matches that lose their track for this many steps in a row end the
    // segment; a short quiet or noisy passage does not split it.
    int missesToClose = 3;
};

struct SegmentEvent {
    enum class Kind { kStart, kEnd };
    Kind kind = Kind::kStart;
    int64_t track = 0;
    double streamStart = 0;  // seconds from the start of the stream
    double streamEnd = 0;    // kEnd only: where the track's last aligned records lie
    double trackStart = 0;   // the track position at streamStart
    double trackEnd = 0;     // kEnd only
    int score = 0;           // kStart: the window's score; kEnd: the best window's
    double reportedAt = 0;   // stream time at which the event was decided
};

class StreamMonitor {
public:
    StreamMonitor(FingerprintStore &store, const MonitorOptions &options);

    // Takes the records that the stream's first `completedFrames` frames
    // completed (frames counted from the stream's start) and returns the
    // events decided by the steps that became due.
    std::vector<SegmentEvent> feed(std::span<const Landmark> records, uint64_t completedFrames);

    // The stream ended: closes an open segment.
    std::vector<SegmentEvent> finish();

private:
    struct Segment {
        int64_t track;
        int64_t offsetFrames;
        double offsetSeconds;
        uint32_t firstFrame;
        uint32_t lastFrame;
        int bestScore;
        int misses;
    };
    struct Seen {  // a candidate of one step, with the frames its records align at
        int64_t track;
        int64_t offsetFrames;
        double offsetSeconds;
        int score;
        uint32_t firstFrame;
        uint32_t lastFrame;
    };

    void step(uint64_t nowFrame, std::vector<SegmentEvent> &events);
    std::vector<Seen> matchWindow();
    void close(double now, std::vector<SegmentEvent> &events);
    double seconds(double frames) const;

    FingerprintStore &store_;
    MonitorOptions options_;
    uint64_t windowFrames_;
    uint64_t stepFrames_;
    uint64_t nextStep_;
    uint64_t nowFrame_ = 0;   // frames the stream has completed
    uint64_t nowStep_ = 0;    // the frame the running step matches up to
    std::deque<Landmark> window_;
    std::optional<Segment> current_;
    std::optional<Segment> lastClosed_;
};

} // namespace sonmark::index

#endif
