// Micro-benchmarks of the kernels (Google Benchmark): each FFT kernel on one
// windowed frame, for comparing kernels with each other.
#include <benchmark/benchmark.h>

#include <random>

#include "spectral/analysis_window.h"
#include "spectral/fixed_fft.h"

namespace sonmark {
namespace {

void fftKernel(benchmark::State& state, FftKernel kernel) {
    if (!fftKernelSupported(kernel)) {
        state.SkipWithError("kernel not supported on this processor");
        return;
    }
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> sample(-20000, 20000);
    std::array<int16_t, kFrameLength> samples{};
    for (auto& s : samples) s = static_cast<int16_t>(sample(rng));
    std::array<FixedComplex, kFftPoints> frame{};
    applyWindow(samples, makeAnalysisWindow(), frame);
    alignas(32) int32_t re[kFftPoints], im[kFftPoints];
    const FixedFft fft(kernel);
    for (auto _ : state) {
        for (int k = 0; k < kFftPoints; ++k) {
            re[k] = frame[k].re;
            im[k] = 0;
        }
        fft.transformSplit(re, im);
        benchmark::DoNotOptimize(re);
        benchmark::DoNotOptimize(im);
    }
}

BENCHMARK_CAPTURE(fftKernel, portable, FftKernel::kPortable);
BENCHMARK_CAPTURE(fftKernel, avx2, FftKernel::kAvx2);

}  // namespace
}  // namespace sonmark

BENCHMARK_MAIN();
