/*
 * Computes the window weights, then scales 16-bit samples by them into complex values with zero
 * imaginary part.
 */
#include "analysis_window.h"

#include <cmath>

namespace sonmark {

AnalysisWindow makeAnalysisWindow() {
    AnalysisWindow window{};
    for (int k = 0; k < kFrameLength; ++k) {
        // The weights stay strictly between 0 and 1: about 2.35e-6 at k = 0, just under 1 at k =
        // 1023.
        window[k] = (1.0 - std::cos((static_cast<double>(k + 1) * 6.283185307179586) / 2049.0)) * 0.5;
    }
    return window;
}

void applyWindow(std::span<const int16_t, kFrameLength> samples, const AnalysisWindow& window,
                 std::span<FixedComplex, kFrameLength> out) {
    for (int j = 0; j < kFrameLength; ++j) {
        // |s * w| < 32768, so the truncating conversion is always defined.
        out[j] = {static_cast<int32_t>(static_cast<double>(samples[j]) * window[j]), 0};
    }
}

}  // namespace sonmark
