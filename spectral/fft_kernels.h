// Kernels of the fixed-point transform, chosen at run time. Every kernel
// does the same integer operations on every element, so all give identical
// results; they differ only in how many butterflies run at once.
#pragma once

#include <cstdint>

#include "spectral/fft_plan.h"
#include "spectral/kernel_set.h"

namespace sonmark {

// The ten L-shaped stages and the length-2 stage on split real and
// imaginary parts (2048 each, 32-byte aligned), in place. The result is in
// bit-reversed order: bin k is at index plan.bitReverse[k].
using FftStagesFunction = void (*)(const FftPlan& plan, int32_t* re, int32_t* im);
FftStagesFunction fftStages(KernelSet kernel);

// Windowing: re[j] = trunc(samples[j] * window[j]), im[j] = 0, j = 0..2047.
using WindowFunction = void (*)(const int16_t* samples, const double* window, int32_t* re, int32_t* im);
// Powers (re^2 + im^2) / 2^30 of the 512 bins at positions[0..511] of a
// transform in split form.
using PowersFunction = void (*)(const int32_t* re, const int32_t* im, const int32_t* positions, double* out);

struct SpectralKernels {
    FftStagesFunction stages;
    WindowFunction window;
    PowersFunction powers;
};
SpectralKernels spectralKernels(KernelSet set);

// The kernels themselves (one file per kernel family). The powers are a
// gather in bit-reversed order, which vector units on hand do no faster, so
// both families use the plain one.
void fftStagesPortable(const FftPlan& plan, int32_t* re, int32_t* im);
void fftStagesAvx2(const FftPlan& plan, int32_t* re, int32_t* im);
void windowPortable(const int16_t* samples, const double* window, int32_t* re, int32_t* im);
void windowAvx2(const int16_t* samples, const double* window, int32_t* re, int32_t* im);
void powersPortable(const int32_t* re, const int32_t* im, const int32_t* positions, double* out);

}  // namespace sonmark
