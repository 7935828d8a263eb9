// Follows one stream for `sonmark monitor` and the HTTP service: samples go
// in as they arrive, segment events come out as soon as they are decided.
// index::SampleMonitor does the watching (the Python monitor uses it too);
// this adds the tracks the events name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/speed_resample.h"
#include "index/fingerprint_store.h"
#include "index/sample_monitor.h"

namespace sonmark::cli {

// An event with the track it names (looked up once per track; empty for
// reports of unrecognised stretches).
using MonitorEventSink = std::function<void(const index::SegmentEvent&, const index::TrackInfo&)>;

class MonitorSession {
public:
    // With options.speeds, the stream is resampled once per speed factor.
    MonitorSession(index::FingerprintStore& store, const index::MonitorOptions& options, MonitorEventSink sink);

    // The next samples of the stream, at the index's rate (any count).
    void feed(std::span<const int16_t> samples);

    // The stream ended: completes the records of its last frames and closes
    // an open segment.
    void finish();

private:
    void emit(const std::vector<index::SegmentEvent>& events);

    index::FingerprintStore& store_;
    std::vector<std::unique_ptr<audio::StreamingSpeedUndo>> resamplers_;  // before monitor_, which uses them
    index::SampleMonitor monitor_;
    MonitorEventSink sink_;
    std::map<int64_t, index::TrackInfo> tracks_;
};

// One event as the JSON object `sonmark monitor --format json` prints.
std::string monitorEventJson(const index::SegmentEvent& event, const index::TrackInfo& track);

}  // namespace sonmark::cli
