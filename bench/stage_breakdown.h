// The per-stage view of the pipeline: a replica of the handle built from two
// instrumented extractors, and the FFT floor (the transforms alone).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "bench/record_digest.h"
#include "extractor/landmark_extractor.h"
#include "extractor/stage_clock.h"
#include "spectral/frame_transformer.h"

namespace sonmark::bench {

// Does what ComputeSonmarks does, with every stage timed into clock(). Its
// records are checked against the library's, so the breakdown describes the
// same work.
class InstrumentedHandle {
public:
    InstrumentedHandle();
    void feedInBlocks(std::span<const int16_t> samples, int32_t blockSize, RecordDigest& digest);
    const StageClock& clock() const { return clock_; }

private:
    std::unique_ptr<FrameTransformer> transformer_;
    std::unique_ptr<LandmarkExtractor> extractors_[2];
    int32_t secondGridSkip_ = 256;
    std::vector<Fingerprint> lists_[2];
    std::vector<unsigned char> output_;
    StageClock clock_;
};

// The CPU time of the transforms of every frame of both grids that the
// stream completes, with everything around them left out: the same kernel
// family as the library, frames in batches where it has them (whole
// batches of frames in stream order, the rest one at a time).
class FftFloor {
public:
    explicit FftFloor(std::span<const int16_t> stream);
    // Transforms the frames completed by stream samples [0, end).
    void runUpTo(int64_t end);
    double seconds() const { return cpuSeconds_; }
    int64_t transforms() const { return transforms_; }

private:
    std::span<const int16_t> stream_;
    int64_t nextFrame_[2] = {0, 0};
    double cpuSeconds_ = 0.0;
    int64_t transforms_ = 0;
    int64_t checksum_ = 0;  // keeps the transforms observable
};

}  // namespace sonmark::bench
