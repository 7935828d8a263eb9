#include "frame_transformer.h"

#include <algorithm>

namespace sonmark {

FrameTransformer::FrameTransformer(KernelSet kernel)
    : kernels_(transformKernels(kernel)), plan_(&FftPlan::get()), window_(makeAnalysisWindow()) {
    if (kernels_.batchLanes > 0) {
        lanes_ = std::make_unique<Line[]>(static_cast<size_t>(2 * kFftPoints * kernels_.batchLanes / 16));
        spareRows_ = std::make_unique<std::array<double, 1024>>();
    }
}

void FrameTransformer::runOne(const FrameJob& job) {
    // A frame is real: the window writes no imaginary parts, and the first
    // stage takes them as zero.
    kernels_.realWindow(job.samples, window_.data(), re_.data());
    kernels_.realInputLowBinStages(*plan_, re_.data(), im_.data());
    kernels_.powers(re_.data(), im_.data(), job.even, job.odd);
}

void FrameTransformer::runBatch(const FrameJob* jobs, int count) {
    const int lanes = kernels_.batchLanes;
    std::array<const int16_t*, 16> samples;
    std::array<double*, 16> even, odd;
    for (int f = 0; f < lanes; ++f) {
        // Unused lanes repeat the last frame and write to the spare rows.
        const bool used = f < count;
        samples[f] = jobs[used ? f : count - 1].samples;
        even[f] = used ? jobs[f].even : spareRows_->data();
        odd[f] = used ? jobs[f].odd : spareRows_->data() + 512;
    }
    int32_t* re = lanes_[0].lanes;
    int32_t* im = re + kFftPoints * lanes;
    kernels_.batchWindow(samples.data(), window_.data(), re);
    // The rows need bins 0..1023 alone.
    kernels_.batchRealInputLowBinStages(*plan_, re, im);
    kernels_.batchPowers(re, im, even.data(), odd.data());
}

void FrameTransformer::run() {
    const int lanes = kernels_.batchLanes;
    int done = 0;
    if (lanes > 0) {
        for (; jobCount_ - done >= kernels_.minBatchFrames; done += lanes) {
            runBatch(jobs_.data() + done, std::min(lanes, jobCount_ - done));
        }
        done = std::min(done, jobCount_);
    }
    for (; done < jobCount_; ++done) runOne(jobs_[static_cast<size_t>(done)]);
    jobCount_ = 0;
}

}  // namespace sonmark
