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
#include <span>
#include <vector>

namespace sonmark::index {

class SampleMonitor {
public:
    // The store must outlive the monitor.
    SampleMonitor(FingerprintStore &store, const MonitorOptions &options);

    // The next samples of the stream (any count); returns the events they decided.
    std::vector<SegmentEvent> feed(std::span<const int16_t> samples);

    // The stream ended: completes the records of its last frames and closes
    // an open segment. Nothing may be fed afterwards.
    std::vector<SegmentEvent> finish();

private:
    void step(std::span<const int16_t> block, std::vector<SegmentEvent> &events);

    LandmarkStream stream_;
    StreamMonitor monitor_;
    std::vector<int16_t> pending_;  // samples short of a whole block
    std::vector<Landmark> records_;
    uint64_t frames_ = 0;           // frames the stream has completed
};

} // namespace sonmark::index

#endif
