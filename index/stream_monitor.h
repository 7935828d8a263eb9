// Watches a long stream for indexed tracks: keeps the records of the last
// few seconds, matches that window against the index at every step, and
// turns the answers into segments (track, where it starts and ends in the
// stream and in the track).
//
// Memory is bounded by the window; each step costs one query of a window's
// length per lane. A segment is reported once its window score clears the
// threshold, and closed when another track takes over or its records stop
// aligning (see closing rule in stream_monitor.cpp).
//
// Lanes: with speed search the caller fingerprints the stream several times,
// each copy with one speed change undone (lane k plays at speeds[k] times
// the stream's speed); each lane's window is matched and the best answer
// wins. Positions are converted back to the stream's time.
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
    double stepSeconds = 0.5;   // how often the window is matched (end lines come about 1.9 s + step / 2 late)
    int threshold = 0;          // 0: defaultScoreThreshold(sampleRate)
    // Matches that lose their track for this many seconds of steps in a row
    // end the segment; a short quiet or noisy passage does not split it.
    double missSecondsToClose = 3;
    // The speed factor of each lane (1: the stream as it is; 1.02: the lane
    // undoes a stream played 2% fast). Empty: one lane at 1.
    std::vector<double> speeds;
    // Report stretches of at least this many seconds in which no indexed
    // track was recognised; 0: never.
    double unknownSeconds = 0;
};

struct SegmentEvent {
    // kResume: the segment of the last kEnd goes on (its records stopped
    // aligning for a while, a quiet passage drowned in noise, and came back
    // at the same alignment); that end is withdrawn and a later one follows.
    enum class Kind { kStart, kEnd, kUnknown, kResume };
    Kind kind = Kind::kStart;
    int64_t track = 0;       // kStart, kEnd
    double streamStart = 0;  // seconds from the start of the stream (kResume: of the segment resumed)
    double streamEnd = 0;    // kEnd: where the track's last aligned records lie; kUnknown: end of the stretch
    double trackStart = 0;   // the track position at streamStart
    double trackEnd = 0;     // kEnd only
    int score = 0;           // kStart: the window's score; kEnd: the best window's
    double reportedAt = 0;   // stream time at which the event was decided
    double speed = 1;        // the speed the stream plays the track at (1.02: 2% fast)
};

class StreamMonitor {
public:
    StreamMonitor(FingerprintStore &store, const MonitorOptions &options);

    // Takes the records that the stream's first `completedFrames` frames
    // completed (frames counted from the stream's start) and returns the
    // events decided by the steps that became due. One lane only.
    std::vector<SegmentEvent> feed(std::span<const Landmark> records, uint64_t completedFrames);

    // Several lanes: hand each lane's new records (frames of that lane),
    // then advance to the stream's completed frames.
    void addRecords(size_t lane, std::span<const Landmark> records);
    std::vector<SegmentEvent> advance(uint64_t completedFrames);

    // The stream ended: closes an open segment.
    std::vector<SegmentEvent> finish();

private:
    struct Segment {
        int64_t track;
        size_t lane;
        int64_t offsetFrames;    // lane frames
        double offsetSeconds;
        uint32_t firstFrame;     // lane frames
        uint32_t lastFrame;
        int bestScore;
        int misses;
        double alignedPerFrame;  // how densely its records align, for the closing rule
        uint32_t longestGap;     // frames: the longest run without an aligned record seen inside it
    };
    struct Seen {  // a candidate of one step, with the frames its records align at
        int64_t track;
        size_t lane;
        int64_t offsetFrames;
        double offsetSeconds;
        int score;
        uint32_t firstFrame;
        uint32_t lastFrame;
        size_t aligned;
        uint32_t longestGap;
    };
    struct Lane {
        double speed;
        std::deque<Landmark> window;
    };

    void step(uint64_t nowFrame, std::vector<SegmentEvent> &events);
    std::vector<Seen> matchWindow(size_t lane, uint64_t laneNow);
    void open(const Seen &s, double now, std::vector<SegmentEvent> &events);
    void close(double now, std::vector<SegmentEvent> &events);
    bool resumes(const Seen &s, double now) const;
    void unknownUntil(double until, double now, std::vector<SegmentEvent> &events);
    bool trackStopped(uint64_t laneNow) const;
    double seconds(double frames) const;
    double streamSeconds(size_t lane, double laneFrames) const;
    uint64_t laneFrame(size_t lane, uint64_t streamFrame) const;

    FingerprintStore &store_;
    MonitorOptions options_;
    double indexSeconds_;
    uint64_t windowFrames_;
    uint64_t stepFrames_;
    uint64_t nextStep_;
    int missesToClose_;
    uint64_t nowFrame_ = 0;   // frames the stream has completed
    uint64_t nowStep_ = 0;    // the frame the running step matches up to
    std::vector<Lane> lanes_;
    std::optional<Segment> current_;
    std::optional<Segment> lastClosed_;
    bool lastClosedByGap_ = false;  // ended by the closing rule, not by a newcomer or the stream's end
    double lastClosedAt_ = 0;       // stream seconds of that decision
    double recognisedUntil_ = 0;  // stream seconds: end of the last segment
};

} // namespace sonmark::index

#endif
