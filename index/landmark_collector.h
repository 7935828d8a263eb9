// Feeds a stream of samples through one library handle and collects its
// records with full frame numbers.
#ifndef SONMARK_INDEX_LANDMARK_COLLECTOR_H
#define SONMARK_INDEX_LANDMARK_COLLECTOR_H

#include "index/landmark.h"

#include <cstdint>
#include <span>
#include <vector>

struct Sonmarker;

namespace sonmark::index {

class LandmarkCollector {
public:
    LandmarkCollector();  // throws std::bad_alloc when no handle can be made
    ~LandmarkCollector();
    LandmarkCollector(const LandmarkCollector &) = delete;
    LandmarkCollector &operator=(const LandmarkCollector &) = delete;

    // Feeds the next block of the stream (any size).
    void feed(std::span<const int16_t> samples);

    // The records collected since the last reset, ordered by frame then hash,
    // each (frame, hash) once.
    std::vector<Landmark> landmarks() const;

    // Samples fed since the last reset.
    uint64_t sampleCount() const { return samples_; }

    // Starts a new stream on the same handle.
    void reset();

private:
    Sonmarker *handle_;
    uint64_t samples_ = 0;
    std::vector<Landmark> records_;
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

// Convenience for whole buffers (tests, short clips).
std::vector<Landmark> collectLandmarks(std::span<const int16_t> samples);

} // namespace sonmark::index

#endif
