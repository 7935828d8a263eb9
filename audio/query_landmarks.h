// The records a clip is identified by. A query ends where the clip ends, so
// silence is fed after it (LandmarkCollector::completeTail) and its last
// frames anchor records too. `sonmark identify`, the match picture, the HTTP
// service and the Python module all query with these, so their answers agree.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio_source.h"
#include "index/landmark.h"
#include "index/landmark_collector.h"

namespace sonmark::audio {

struct QueryLandmarks {
    std::vector<index::Landmark> records;
    uint64_t samples = 0;  // of the clip, the silence after it not counted
};

// Reads the source to its end (wrap it in a SampleLimit to use a clip's
// start). The collector (one library handle) is reset and may be reused.
QueryLandmarks readQueryLandmarks(AudioSource& clip, index::LandmarkCollector& collector);

// The same for samples already decoded at the index's rate.
std::vector<index::Landmark> queryLandmarks(std::span<const int16_t> clip, index::LandmarkCollector& collector);

}  // namespace sonmark::audio
