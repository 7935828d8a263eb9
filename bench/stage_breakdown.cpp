/*
 * Runs the extraction with a clock on its stages, and separately finds the CPU time that the
 * transforms alone take on the same stream. The handle feeds each block to two extractors that
 * share one transformer, then merges their records into a digest, by which runs can be compared.
 * The floor remembers the next frame of each of two grids 256 samples apart, so successive calls
 * with a growing end cover each frame once.
 */
#include "bench/stage_breakdown.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "bench/cpu_clock.h"

#include "extractor/record_merge.h"
#include "spectral/analysis_window.h"
#include "spectral/fft_kernels.h"
#include "spectral/fixed_fft.h"

namespace sonmark::bench {

// The transformer is built first because both extractors are given a reference to it, so it must
// also outlive them.
InstrumentedHandle::InstrumentedHandle() : transformer_(std::make_unique<FrameTransformer>(bestKernelSet())) {
    for (auto& extractor : extractors_) {
        extractor = std::make_unique<LandmarkExtractor>(bestKernelSet(), *transformer_);
        extractor->setStageClock(&clock_);
    }
}

void InstrumentedHandle::feedInBlocks(std::span<const int16_t> samples, int32_t blockSize,
                                      RecordDigest& digest) {
    for (size_t at = 0; at < samples.size(); at += static_cast<size_t>(blockSize)) {
        const auto count = static_cast<int32_t>(std::min<size_t>(blockSize, samples.size() - at));
        const int16_t* block = samples.data() + at;
        // Samples the second extractor has yet to leave out, carried over from block to block and
        // from call to call. With 256 left, blocks of 100 skip 100, 100, 56 and then 0.
        const int32_t skip = std::min(secondGridSkip_, count);
        lists_[0].clear();
        lists_[1].clear();
        secondGridSkip_ -= skip;
        LandmarkExtractor::processBlocks(*extractors_[0], block, count, lists_[0], *extractors_[1], block + skip,
                                         count - skip, lists_[1]);

        const StageTimer timer(&clock_, Stage::kMerge);
        const size_t total = lists_[0].size() + lists_[1].size();
        // Room for every record of both lists. The merge may write fewer, so the second resize
        // cuts the rest off before the digest reads the buffer.
        output_.resize(total * 6);
        const size_t written = mergeAndPack(lists_[0], lists_[1], output_.data(), total);
        output_.resize(written * 6);
        digest.add(output_.data(), output_.size());
    }
}

namespace {
const AnalysisWindow& window() {
    static const AnalysisWindow w = makeAnalysisWindow();
    return w;
}
}  // namespace

FftFloor::FftFloor(std::span<const int16_t> stream) : stream_(stream) {}

void FftFloor::runUpTo(int64_t end) {
    struct alignas(64) Line {
        int32_t v[16];
    };
    // Shared by all objects and kept between calls, so two threads must not run this at once. It
    // has room for 16 lanes.
    static std::vector<Line> lanes(2 * kFftPoints);
    alignas(64) int32_t re[kFftPoints];
    alignas(64) int32_t im[kFftPoints];
    const TransformKernels kernels = transformKernels(bestKernelSet());
    const int w = kernels.batchLanes;
    // The new frames of both grids in stream order.
    std::vector<const int16_t*> frames;
    // Walks on copies of the positions and takes the earlier start each time; with a hop of 512
    // that gives 0, 256, 512, 768. The members move on only at the end.
    for (int64_t frame = nextFrame_[0], other = nextFrame_[1];;) {
        const int64_t start0 = frame * kHopLength, start1 = 256 + other * kHopLength;
        const bool has0 = start0 + kFrameLength <= end, has1 = start1 + kFrameLength <= end;
        if (!has0 && !has1) break;
        if (has0 && (!has1 || start0 <= start1)) {
            frames.push_back(stream_.data() + start0);
            ++frame;
        } else {
            frames.push_back(stream_.data() + start1);
            ++other;
        }
    }
    // The largest whole number of batches: 21 frames in 8 lanes make 16, and the other 5 go one by
    // one. Without batch kernels it is 0, which also avoids dividing by zero.
    const size_t batched = w > 0 ? frames.size() / static_cast<size_t>(w) * static_cast<size_t>(w) : 0;
    int32_t* batchRe = lanes[0].v;
    int32_t* batchIm = batchRe + kFftPoints * w;
    // The spectrogram's own steps, the window and then the transform's
    // stages for real input, over every new frame; then the windowing alone
    // over the same frames. The difference of the two CPU times is the
    // transforms' (with their input in cache, as in the pipeline), and no
    // clock is read per frame.
    const auto pass = [&](bool transform) {
        const double t0 = threadCpuSeconds();
        for (size_t f = 0; f < batched; f += static_cast<size_t>(w)) {
            kernels.batchWindow(frames.data() + f, window().data(), batchRe);
            if (transform) kernels.batchRealInputLowBinStages(FftPlan::get(), batchRe, batchIm);
            // Reading a result keeps the compiler from dropping the work.
            checksum_ += batchRe[2 * w];
        }
        for (size_t f = batched; f < frames.size(); ++f) {
            kernels.realWindow(frames[f], window().data(), re);
            if (transform) kernels.realInputLowBinStages(FftPlan::get(), re, im);
            checksum_ += re[2];
        }
        return threadCpuSeconds() - t0;
    };
    const double withTransforms = pass(true);
    const double windowOnly = pass(false);
    cpuSeconds_ += withTransforms - windowOnly;
    // Each frame counts once, although it is windowed in both passes.
    transforms_ += static_cast<int64_t>(frames.size());
    // Uses the same end test as the walk above, so the positions stop exactly after the frames
    // just timed.
    for (int grid = 0; grid < 2; ++grid) {
        while (grid * 256 + nextFrame_[grid] * kHopLength + kFrameLength <= end) ++nextFrame_[grid];
    }
}

}  // namespace sonmark::bench
