// 2048-point complex FFT in integer arithmetic with Q30 twiddles.
//
// Decimation-in-frequency split-radix (ten L-shaped stages, one length-2
// stage, bit reversal). Every twiddle product is rounded down by an
// arithmetic shift; the exact integers it produces are part of the output
// contract, so this must not be replaced by any other FFT.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "fft_kernels.h"

namespace sonmark {

struct FixedComplex {
    int32_t re;
    int32_t im;
};

inline constexpr int kFftPoints = 2048;

// floor(v * y / 2^30): exact 64-bit product, arithmetic shift by 30, low 32 bits.
constexpr int32_t mulQ30(int32_t v, int32_t y) {
    return static_cast<int32_t>((static_cast<int64_t>(v) * y) >> 30);
}

class FixedFft {
public:
    explicit FixedFft(KernelSet kernel = bestKernelSet());

    // In place; on return data[k] is bin k in natural order, unscaled.
    void transform(std::span<FixedComplex, kFftPoints> data) const;

    // The stages alone on split parts (32-byte aligned); bin k ends up at
    // index bitReverseTable()[k]. This is what the spectrogram runs.
    void transformSplit(int32_t* re, int32_t* im) const { stages_(*plan_, re, im); }

    // Q30 cosine and sine of angle 2*pi*n/2048 (sine with positive sign).
    std::span<const int32_t, kFftPoints> cosTable() const { return cosTable_; }
    std::span<const int32_t, kFftPoints> sinTable() const { return sinTable_; }
    std::span<const int32_t, kFftPoints> bitReverseTable() const { return plan_->bitReverse; }

private:
    const FftPlan* plan_;
    FftStagesFunction stages_;
    std::array<int32_t, kFftPoints> cosTable_;
    std::array<int32_t, kFftPoints> sinTable_;
};

}  // namespace sonmark
