/*
 * Splits the complex input into aligned real and imaginary arrays, runs the chosen family's stages
 * on them, and gathers the bins back in natural order.
 */
#include "fixed_fft.h"

namespace sonmark {

FixedFft::FixedFft(KernelSet kernel) : plan_(&FftPlan::get()), stages_(fftStages(kernel)) {
    std::array<int32_t, kFftPoints> bitReverse{};
    fillFftTables(cosTable_, sinTable_, bitReverse);
}

void FixedFft::transform(std::span<FixedComplex, kFftPoints> data) const {
    alignas(32) int32_t re[kFftPoints];
    alignas(32) int32_t im[kFftPoints];
    for (int k = 0; k < kFftPoints; ++k) {
        re[k] = data[k].re;
        im[k] = data[k].im;
    }
    transformSplit(re, im);
    // The stages left separate copies, so the permutation needs no swaps.
    for (int k = 0; k < kFftPoints; ++k) {
        const int32_t from = plan_->bitReverse[k];
        data[k] = {re[from], im[from]};
    }
}

}  // namespace sonmark
