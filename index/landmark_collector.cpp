/*
 * Gathers a stream's records as the handle reports them, unsorted and perhaps repeated;
 * landmarks() orders and dedupes a copy, so feeding can go on after a read.
 */
#include "index/landmark_collector.h"

#include <algorithm>

namespace sonmark::index {

void LandmarkCollector::reset()
{
    feed_.restart();
    records_.clear();
}

void LandmarkCollector::feed(std::span<const int16_t> samples) { feed_.feed(samples, records_); }

void LandmarkCollector::completeTail()
{
    // Frames are 2048 samples; the pairing look-ahead is under 48 hops.
    constexpr uint64_t kFrameSamples = 2048;
    constexpr size_t kSilenceSamples = 48 * kHopSamples;
    // Read before the silence goes in, or its samples would count as clip frames.
    const uint64_t samples = feed_.sampleCount();
    // 40000 samples give 37952 / 512 + 1 = 75 frames, 0 to 74; under 2048 the unsigned subtraction
    // would wrap, so the count is 0 and every record is dropped below.
    const uint64_t frames = samples < kFrameSamples ? 0 : (samples - kFrameSamples) / kHopSamples + 1;
    const std::vector<int16_t> silence(kSilenceSamples, 0);
    feed_.feed(silence, records_);
    std::erase_if(records_, [&](const Landmark &l) { return l.frame >= frames; });
}

std::vector<Landmark> LandmarkCollector::landmarks() const
{
    // The two frame grids may report the same record in different calls.
    std::vector<Landmark> out = records_;
    std::sort(out.begin(), out.end(), [](const Landmark &a, const Landmark &b) {
        return a.frame != b.frame ? a.frame < b.frame : a.hash < b.hash;
    });
    // Works only on sorted records, since unique compares neighbours.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Leaves out completeTail(), so records still held back at the end are missing.
std::vector<Landmark> collectLandmarks(std::span<const int16_t> samples)
{
    LandmarkCollector collector;
    collector.feed(samples);
    return collector.landmarks();
}

} // namespace sonmark::index
