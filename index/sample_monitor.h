// A StreamMonitor fed with samples: fingerprints the stream as it comes and
// steps the monitor, the way `sonmark monitor` and the Python monitor both
// watch a stream, so they report the same events whatever block sizes the
// samples arrive in.
#ifndef SONMARK_INDEX_SAMPLE_MONITOR_H
#define SONMARK_INDEX_SAMPLE_MONITOR_H

#include "index/fingerprint_store.h"
#include "index/landmark.h"
#include "index/landmark_stream.h"
#include "index/stream_monitor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace sonmark::index {

// Undoes one lane's speed change on consecutive blocks of the stream (the
// caller's resampler, which keeps its state between blocks).
using SpeedUndo = std::function<void(std::span<const int16_t> block, std::vector<int16_t> &out)>;

class SampleMonitor {
public:
    // The store must outlive the monitor. With options.speeds, undo[k]
    // resamples lane k (may be empty for a factor of 1).
    SampleMonitor(FingerprintStore &store, const MonitorOptions &options, std::vector<SpeedUndo> undo = {});

    // The next samples of the stream (any count); returns the events they decided.
    std::vector<SegmentEvent> feed(std::span<const int16_t> samples);

    // The stream ended: completes the records of its last frames and closes
    // an open segment. Nothing may be fed afterwards.
    std::vector<SegmentEvent> finish();

private:
    struct Lane {
        double speed = 1;
        SpeedUndo undo;
        LandmarkStream stream;
    };

    void step(std::span<const int16_t> block, std::vector<SegmentEvent> &events);
    void feedLanes(std::span<const int16_t> block, bool flush);

    std::vector<std::unique_ptr<Lane>> lanes_;
    StreamMonitor monitor_;
    std::vector<int16_t> pending_;  // samples short of a whole block
    std::vector<Landmark> records_;
    std::vector<int16_t> resampled_;
    uint64_t samples_ = 0;          // samples of the stream fed
    uint64_t frames_ = 0;           // frames the stream has completed
};

} // namespace sonmark::index

#endif
