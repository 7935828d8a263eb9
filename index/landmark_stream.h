// Fingerprints an endless stream through one library handle and hands out
// each new record once, with its full frame number, as soon as the library
// reports it. Unlike LandmarkCollector it keeps nothing: memory stays
// bounded for a stream of any length.
#ifndef SONMARK_INDEX_LANDMARK_STREAM_H
#define SONMARK_INDEX_LANDMARK_STREAM_H

#include "index/handle_feed.h"
#include "index/landmark.h"

#include <cstdint>
#include <span>
#include <vector>

namespace sonmark::index {

class LandmarkStream {
public:
    // Feeds the next block (any size) and appends the records it completed
    // to `out`, ordered by frame then hash. A record the two frame grids
    // report in different calls is handed out once.
    void feed(std::span<const int16_t> samples, std::vector<Landmark> &out);

    uint64_t sampleCount() const { return feed_.sampleCount(); }

private:
    HandleFeed feed_;  // throws std::bad_alloc when no handle can be made
    std::vector<Landmark> recent_;  // the last calls' records, to drop repeats
};

} // namespace sonmark::index

#endif
