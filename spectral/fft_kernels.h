// Kernels of the fixed-point transform, chosen at run time. Every kernel
// does the same integer operations on every element, so all give identical
// results; they differ only in how many butterflies run at once.
#pragma once

#include <cstdint>

#include "fft_plan.h"
#include "kernel_set.h"

namespace sonmark {

// The ten L-shaped stages and the length-2 stage on split real and
// imaginary parts (2048 each, 32-byte aligned), in place. The result is in
// bit-reversed order: bin k is at index plan.bitReverse[k].
using FftStagesFunction = void (*)(const FftPlan& plan, int32_t* re, int32_t* im);
FftStagesFunction fftStages(KernelSet kernel);

// The same stages for input whose imaginary parts are all zero: im is
// written, never read. The first stage then needs half the loads and
// operands; the results are those of the stages above on a zero im. The
// low-bin form need only give bins 0..1023 (the even positions).
using RealInputStagesFunction = FftStagesFunction;

// Windowing: re[j] = trunc(samples[j] * window[j]), im[j] = 0, j = 0..2047.
using WindowFunction = void (*)(const int16_t* samples, const double* window, int32_t* re, int32_t* im);
// The same without the imaginary parts, for the real-input stages.
using RealWindowFunction = void (*)(const int16_t* samples, const double* window, int32_t* re);
// The powers (re^2 + im^2) / 2^30 of bins 0..1023 of a transform in split
// form, as the two bin channels: even[i] of bin 2i, odd[i] of bin 2i + 1.
using PowersFunction = void (*)(const int32_t* re, const int32_t* im, double* even, double* odd);

// Batches: the same for W frames at once, one in each 32-bit lane of a
// vector, element n of frame f at [n * W + f] of re and im (2048 * W
// each, 64-byte aligned).
// The window of W frames, frames[f] the samples of frame f.
using BatchWindowFunction = void (*)(const int16_t* const* frames, const double* window, int32_t* re);
// The stages on W frames (the real-input form writes im, never reads it).
// The low-bin form gives bins 0..1023 alone, at the even positions; the odd
// ones are left holding intermediate values.
using BatchStagesFunction = void (*)(const FftPlan& plan, int32_t* re, int32_t* im);
// The two channels' powers of W frames into even[f] and odd[f].
using BatchPowersFunction = void (*)(const int32_t* re, const int32_t* im, double* const* even, double* const* odd);

struct TransformKernels {
    FftStagesFunction stages;
    WindowFunction window;
    PowersFunction powers;
    RealWindowFunction realWindow;
    RealInputStagesFunction realInputStages;
    RealInputStagesFunction realInputLowBinStages;
    // W, or 0 for a family without batches.
    int batchLanes = 0;
    // Fewer frames than this go through the one-frame kernels: a batch costs
    // the same however few of its lanes are used.
    int minBatchFrames = 0;
    BatchWindowFunction batchWindow = nullptr;
    BatchStagesFunction batchRealInputStages = nullptr;
    BatchStagesFunction batchRealInputLowBinStages = nullptr;
    BatchStagesFunction batchStages = nullptr;
    BatchPowersFunction batchPowers = nullptr;
};
TransformKernels transformKernels(KernelSet set);

// The kernels themselves (one file per kernel family).
void fftStagesPortable(const FftPlan& plan, int32_t* re, int32_t* im);
void fftStagesAvx2(const FftPlan& plan, int32_t* re, int32_t* im);
void windowPortable(const int16_t* samples, const double* window, int32_t* re, int32_t* im);
void windowAvx2(const int16_t* samples, const double* window, int32_t* re, int32_t* im);
void powersPortable(const int32_t* re, const int32_t* im, double* even, double* odd);
void powersAvx2(const int32_t* re, const int32_t* im, double* even, double* odd);
void realWindowPortable(const int16_t* samples, const double* window, int32_t* re);
void realWindowAvx2(const int16_t* samples, const double* window, int32_t* re);
void fftStagesRealInputPortable(const FftPlan& plan, int32_t* re, int32_t* im);
void fftStagesRealInputAvx2(const FftPlan& plan, int32_t* re, int32_t* im);
void fftStagesRealInputLowBinsPortable(const FftPlan& plan, int32_t* re, int32_t* im);
void batchWindowAvx2(const int16_t* const* frames, const double* window, int32_t* re);
void batchWindowAvx512(const int16_t* const* frames, const double* window, int32_t* re);
void batchRealInputStagesAvx2(const FftPlan& plan, int32_t* re, int32_t* im);
void batchRealInputStagesAvx512(const FftPlan& plan, int32_t* re, int32_t* im);
void batchRealInputLowBinStagesAvx2(const FftPlan& plan, int32_t* re, int32_t* im);
void batchRealInputLowBinStagesAvx512(const FftPlan& plan, int32_t* re, int32_t* im);
void batchStagesAvx2(const FftPlan& plan, int32_t* re, int32_t* im);
void batchStagesAvx512(const FftPlan& plan, int32_t* re, int32_t* im);
void batchPowersAvx2(const int32_t* re, const int32_t* im, double* const* even, double* const* odd);
void batchPowersAvx512(const int32_t* re, const int32_t* im, double* const* even, double* const* odd);

}  // namespace sonmark
