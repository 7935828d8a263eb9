// The analysis window and the windowing of one frame.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "fixed_fft.h"

namespace sonmark {

inline constexpr int kFrameLength = 2048;
inline constexpr int kHopLength = 512;

using AnalysisWindow = std::array<double, kFrameLength>;

// Hann window of 2048 weights without zero end points (the inner weights of
// a 2050-point Hann window). Each weight comes from the formula: the two
// halves differ in their last bits, so one must not be mirrored from the other.
AnalysisWindow makeAnalysisWindow();

// out[j] = (trunc(samples[j] * window[j]), 0).
void applyWindow(std::span<const int16_t, kFrameLength> samples, const AnalysisWindow& window,
                 std::span<FixedComplex, kFrameLength> out);

}  // namespace sonmark
