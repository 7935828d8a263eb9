#include "index/sample_monitor.h"

#include <algorithm>
#include <cmath>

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

SampleMonitor::SampleMonitor(FingerprintStore &store, const MonitorOptions &options, std::vector<SpeedUndo> undo)
    : monitor_(store, options)
{
    pending_.reserve(kBlockSamples);
    const std::vector<double> speeds = options.speeds.empty() ? std::vector<double>{1.0} : options.speeds;
    undo.resize(speeds.size());
    for (size_t k = 0; k < speeds.size(); ++k) {
        auto lane = std::make_unique<Lane>();
        lane->speed = speeds[k];
        lane->undo = std::move(undo[k]);
        lanes_.push_back(std::move(lane));
    }
}

void SampleMonitor::feedLanes(std::span<const int16_t> block, bool flush)
{
    for (size_t k = 0; k < lanes_.size(); ++k) {
        Lane &lane = *lanes_[k];
        std::span<const int16_t> input = block;
        if (lane.undo) {
            resampled_.clear();
            lane.undo(block, resampled_);
            input = resampled_;
        }
        records_.clear();
        lane.stream.feed(input, records_);
        if (flush) {
            // The flush's silence is not part of the stream: records of
            // frames it completed are dropped.
            const auto laneSamples = static_cast<uint64_t>(std::llround(static_cast<double>(samples_) * lane.speed));
            const uint64_t laneFrames = completedFrames(laneSamples);
            std::erase_if(records_, [&](const Landmark &l) { return l.frame >= laneFrames; });
        }
        monitor_.addRecords(k, records_);
    }
}

void SampleMonitor::step(std::span<const int16_t> block, std::vector<SegmentEvent> &events)
{
    samples_ += block.size();
    feedLanes(block, false);
    frames_ = completedFrames(samples_);
    append(events, monitor_.advance(frames_));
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
    feedLanes(std::vector<int16_t>(kFlushSamples, 0), true);
    append(events, monitor_.advance(frames_));
    append(events, monitor_.finish());
    return events;
}

} // namespace sonmark::index
