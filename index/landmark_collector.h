// Feeds a stream of samples through one library handle and collects its
// records with full frame numbers.
#ifndef SONMARK_INDEX_LANDMARK_COLLECTOR_H
#define SONMARK_INDEX_LANDMARK_COLLECTOR_H

#include "index/handle_feed.h"
#include "index/landmark.h"

#include <cstdint>
#include <span>
#include <vector>

namespace sonmark::index {

class LandmarkCollector {
public:
    // Feeds the next block of the stream (any size).
    void feed(std::span<const int16_t> samples);

    // The records collected since the last reset, ordered by frame then hash,
    // each (frame, hash) once.
    std::vector<Landmark> landmarks() const;

    // Samples fed since the last reset.
    uint64_t sampleCount() const { return feed_.sampleCount(); }

    // Starts a new stream on the same handle.
    void reset();

    // The stream has ended (a query clip): the library holds each record
    // back until the anchor's pairing look-ahead has passed, so a clip's
    // last ~30 frames would anchor none (a 5 s clip would use about 3 s).
    // Silence after the end lets those anchors pair with the peaks the clip
    // holds; records anchored past the clip's last frame are dropped. For
    // queries only: the index keeps the records of the stream as it is.
    void completeTail();

private:
    HandleFeed feed_;  // throws std::bad_alloc when no handle can be made
    std::vector<Landmark> records_;
};

// Convenience for whole buffers (tests, short clips).
std::vector<Landmark> collectLandmarks(std::span<const int16_t> samples);

} // namespace sonmark::index

#endif
