#include "index/landmark_collector.h"

#include <algorithm>

namespace sonmark::index {

void LandmarkCollector::reset()
{
    feed_.restart();
    records_.clear();
}

void LandmarkCollector::feed(std::span<const int16_t> samples) { feed_.feed(samples, records_); }

std::vector<Landmark> LandmarkCollector::landmarks() const
{
    // The two frame grids may report the same record in different calls.
    std::vector<Landmark> out = records_;
    std::sort(out.begin(), out.end(), [](const Landmark &a, const Landmark &b) {
        return a.frame != b.frame ? a.frame < b.frame : a.hash < b.hash;
    });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<Landmark> collectLandmarks(std::span<const int16_t> samples)
{
    LandmarkCollector collector;
    collector.feed(samples);
    return collector.landmarks();
}

} // namespace sonmark::index
