// Windows, transforms and turns into channel powers the frames queued by
// one or more spectrograms: whole batches of W frames (one per vector lane)
// where the kernel family has them and enough frames wait, one frame at a
// time otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "analysis_window.h"
#include "fft_kernels.h"
#include "fixed_fft.h"

namespace sonmark {

// A frame that waits for its transform: its 2048 samples (which must stay
// in place until run()) and where its two channel rows go (512 doubles each).
struct FrameJob {
    const int16_t* samples;
    double* even;
    double* odd;
};

class FrameTransformer {
public:
    // Two extractors' pieces of 16 frames.
    static constexpr int kMaxJobs = 32;

    explicit FrameTransformer(KernelSet kernel = bestKernelSet());

    int queued() const { return jobCount_; }
    bool full() const { return jobCount_ == kMaxJobs; }
    // Queues a frame; at most kMaxJobs wait at once.
    void add(const FrameJob& job) { jobs_[static_cast<size_t>(jobCount_++)] = job; }
    // Computes the rows of every queued frame and empties the queue.
    void run();

    int batchLanes() const { return kernels_.batchLanes; }

private:
    void runOne(const FrameJob& job);
    void runBatch(const FrameJob* jobs, int count);

    // 16 32-bit lanes, one 64-byte line.
    struct alignas(64) Line {
        int32_t lanes[16];
    };

    TransformKernels kernels_;
    const FftPlan* plan_;
    AnalysisWindow window_;
    std::array<FrameJob, kMaxJobs> jobs_{};
    int jobCount_ = 0;
    alignas(64) std::array<int32_t, kFftPoints> re_{};
    alignas(64) std::array<int32_t, kFftPoints> im_{};
    // A batch's re then im, 2048 * W each (none without batches).
    std::unique_ptr<Line[]> lanes_;
    // Where the unused lanes of a part-filled batch write their rows.
    std::unique_ptr<std::array<double, 1024>> spareRows_;
};

}  // namespace sonmark
