// One library handle fed in bounded blocks: appends every record the library
// writes, with its 16-bit frame unwrapped to the count from the stream's
// start. Repeats across calls (the two frame grids) are left to the caller.
#ifndef SONMARK_INDEX_HANDLE_FEED_H
#define SONMARK_INDEX_HANDLE_FEED_H

#include "index/landmark.h"

#include <cstdint>
#include <span>
#include <vector>

struct Sonmarker;

namespace sonmark::index {

class HandleFeed {
public:
    HandleFeed();  // throws std::bad_alloc when no handle can be made
    ~HandleFeed();
    HandleFeed(const HandleFeed &) = delete;
    HandleFeed &operator=(const HandleFeed &) = delete;

    // Feeds the next samples (any count) and appends the records they
    // completed to `out`.
    void feed(std::span<const int16_t> samples, std::vector<Landmark> &out);

    // Starts a new stream on the same handle.
    void restart();

    // Samples fed since the stream started.
    uint64_t sampleCount() const { return samples_; }

private:
    Sonmarker *handle_;
    uint64_t samples_ = 0;
    std::vector<unsigned char> buffer_;
};

// The full frame number of a record whose 16-bit frame is `low`, reported
// when `completed` frames of the stream are done: records are reported about
// 30 frames after their anchor and never before it, so the anchor is the
// latest frame not after `completed` whose low 16 bits match.
inline uint32_t unwrapFrame(uint64_t completed, uint16_t low)
{
    return static_cast<uint32_t>(completed - ((completed - low) & 0xFFFFu));
}

} // namespace sonmark::index

#endif
