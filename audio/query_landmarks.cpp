#include "query_landmarks.h"

namespace sonmark::audio {

QueryLandmarks readQueryLandmarks(AudioSource& clip, index::LandmarkCollector& collector) {
    collector.reset();
    std::vector<int16_t> block(1 << 15);
    while (const size_t n = clip.read(block)) collector.feed(std::span<const int16_t>(block.data(), n));
    QueryLandmarks out;
    out.samples = collector.sampleCount();
    collector.completeTail();
    out.records = collector.landmarks();
    return out;
}

std::vector<index::Landmark> queryLandmarks(std::span<const int16_t> clip, index::LandmarkCollector& collector) {
    collector.reset();
    collector.feed(clip);
    collector.completeTail();
    return collector.landmarks();
}

}  // namespace sonmark::audio
