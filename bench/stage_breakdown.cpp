#include "bench/stage_breakdown.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "bench/cpu_clock.h"

#include "extractor/record_merge.h"
#include "spectral/analysis_window.h"
#include "spectral/fft_kernels.h"
#include "spectral/fixed_fft.h"

namespace sonmark::bench {

InstrumentedHandle::InstrumentedHandle() {
    for (auto& extractor : extractors_) {
        extractor = std::make_unique<LandmarkExtractor>();
        extractor->setStageClock(&clock_);
    }
}

void InstrumentedHandle::feedInBlocks(std::span<const int16_t> samples, int32_t blockSize,
                                      RecordDigest& digest) {
    for (size_t at = 0; at < samples.size(); at += static_cast<size_t>(blockSize)) {
        const auto count = static_cast<int32_t>(std::min<size_t>(blockSize, samples.size() - at));
        const int16_t* block = samples.data() + at;
        const int32_t skip = std::min(secondGridSkip_, count);
        merged_.clear();
        extractors_[0]->processBlock(block, count, merged_);
        const auto firstEnd = static_cast<std::ptrdiff_t>(merged_.size());
        secondGridSkip_ -= skip;
        extractors_[1]->processBlock(block + skip, count - skip, merged_);

        const StageTimer timer(&clock_, Stage::kMerge);
        output_.resize(merged_.size() * 6);
        const std::span<const Fingerprint> all(merged_);
        const size_t written = mergeAndPack(all.first(static_cast<size_t>(firstEnd)), all.subspan(static_cast<size_t>(firstEnd)),
                                            output_.data(), merged_.size());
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
    alignas(32) int32_t re[kFftPoints];
    alignas(32) int32_t im[kFftPoints];
    const TransformKernels kernels = transformKernels(bestKernelSet());
    // The spectrogram's own steps, window into the real parts and then the
    // transform's stages for real input, over every new frame of both grids; then the
    // windowing alone over the same frames. The difference of the two CPU
    // times is the transforms' (with their input in cache, as in the
    // pipeline), and no clock is read per frame.
    const auto pass = [&](bool transform) {
        int64_t frames = 0;
        const double t0 = threadCpuSeconds();
        for (int grid = 0; grid < 2; ++grid) {
            const int64_t offset = grid * 256;
            for (int64_t frame = nextFrame_[grid];; ++frame, ++frames) {
                const int64_t start = offset + frame * kHopLength;
                if (start + kFrameLength > end) break;
                kernels.realWindow(stream_.data() + start, window().data(), re);
                if (transform) kernels.realInputStages(FftPlan::get(), re, im);
                checksum_ += re[1];
            }
        }
        return std::pair{threadCpuSeconds() - t0, frames};
    };
    const auto [withTransforms, frames] = pass(true);
    const double windowOnly = pass(false).first;
    cpuSeconds_ += withTransforms - windowOnly;
    transforms_ += frames;
    for (int grid = 0; grid < 2; ++grid) {
        while (grid * 256 + nextFrame_[grid] * kHopLength + kFrameLength <= end) ++nextFrame_[grid];
    }
}

}  // namespace sonmark::bench
