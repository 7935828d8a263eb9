#include "index/sample_monitor.h"

#include <algorithm>

namespace sonmark::index {
namespace {

// Blocks of a quarter second at 8000 Hz: short enough that every step sees
// the records of the audio before it, long enough to keep calls cheap.
constexpr size_t kBlockSamples = 2048;

// After the stream ends, this much silence lets the library complete the
// records of the last frames (it waits for their pairing look-ahead).
constexpr size_t kFlushSamples = 48 * kHopSamples;

constexpr uint64_t kFrameSamples = 2048;

uint64_t completedFrames(uint64_t samples)
{
    return samples < kFrameSamples ? 0 : (samples - kFrameSamples) / kHopSamples + 1;
}

void append(std::vector<SegmentEvent> &to, const std::vector<SegmentEvent> &events)
{
    to.insert(to.end(), events.begin(), events.end());
}

} // namespace

SampleMonitor::SampleMonitor(FingerprintStore &store, const MonitorOptions &options) : monitor_(store, options)
{
    pending_.reserve(kBlockSamples);
}

void SampleMonitor::step(std::span<const int16_t> block, std::vector<SegmentEvent> &events)
{
    records_.clear();
    stream_.feed(block, records_);
    frames_ = completedFrames(stream_.sampleCount());
    append(events, monitor_.feed(records_, frames_));
}

std::vector<SegmentEvent> SampleMonitor::feed(std::span<const int16_t> samples)
{
    std::vector<SegmentEvent> events;
    if (!pending_.empty()) {
        const size_t take = std::min(samples.size(), kBlockSamples - pending_.size());
        pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
        samples = samples.subspan(take);
        if (pending_.size() < kBlockSamples)
            return events;
        step(pending_, events);
        pending_.clear();
    }
    for (; samples.size() >= kBlockSamples; samples = samples.subspan(kBlockSamples))
        step(samples.first(kBlockSamples), events);
    pending_.assign(samples.begin(), samples.end());
    return events;
}

std::vector<SegmentEvent> SampleMonitor::finish()
{
    std::vector<SegmentEvent> events;
    if (!pending_.empty())
        step(pending_, events);
    pending_.clear();
    // The flush's silence is not part of the stream: records of frames it
    // completed are dropped.
    records_.clear();
    stream_.feed(std::vector<int16_t>(kFlushSamples, 0), records_);
    std::erase_if(records_, [&](const Landmark &l) { return l.frame >= frames_; });
    append(events, monitor_.feed(records_, frames_));
    append(events, monitor_.finish());
    return events;
}

} // namespace sonmark::index
