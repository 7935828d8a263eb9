// Micro-benchmarks of the kernels (Google Benchmark), each kernel family on
// the same data: the FFT stages, windowing, powers and peak finding.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/test_signal.h"
#include "landmarks/peak_finding.h"
#include "landmarks/peak_pairing.h"
#include "spectral/analysis_window.h"
#include "spectral/fixed_fft.h"
#include "spectral/power_rows.h"

namespace sonmark {
namespace {

bool skipUnsupported(benchmark::State& state, KernelSet set) {
    if (kernelSetSupported(set)) return false;
    state.SkipWithError("kernel not supported on this processor");
    return true;
}

std::vector<int16_t> testAudio(int64_t count) { return bench::TestSignal(8000.0).render(8000 * 30, count); }

void fftStages(benchmark::State& state, KernelSet set) {
    if (skipUnsupported(state, set)) return;
    const auto samples = testAudio(kFrameLength);
    const AnalysisWindow window = makeAnalysisWindow();
    alignas(32) int32_t re[kFftPoints], im[kFftPoints];
    const TransformKernels kernels = transformKernels(set);
    const FixedFft fft(set);
    for (auto _ : state) {
        kernels.window(samples.data(), window.data(), re, im);
        fft.transformSplit(re, im);
        benchmark::DoNotOptimize(re);
    }
}

// What the spectrogram runs per frame: the window into the real parts, then
// the stages for real input.
void realInputStages(benchmark::State& state, KernelSet set) {
    if (skipUnsupported(state, set)) return;
    const auto samples = testAudio(kFrameLength);
    const AnalysisWindow window = makeAnalysisWindow();
    alignas(32) int32_t re[kFftPoints], im[kFftPoints];
    const TransformKernels kernels = transformKernels(set);
    for (auto _ : state) {
        kernels.realWindow(samples.data(), window.data(), re);
        kernels.realInputStages(FftPlan::get(), re, im);
        benchmark::DoNotOptimize(re);
        benchmark::DoNotOptimize(im);
    }
}

void windowing(benchmark::State& state, KernelSet set) {
    if (skipUnsupported(state, set)) return;
    const auto samples = testAudio(kFrameLength);
    const AnalysisWindow window = makeAnalysisWindow();
    alignas(32) int32_t re[kFftPoints], im[kFftPoints];
    const TransformKernels kernels = transformKernels(set);
    for (auto _ : state) {
        kernels.window(samples.data(), window.data(), re, im);
        benchmark::DoNotOptimize(re);
    }
}

void powers(benchmark::State& state, KernelSet set) {
    if (skipUnsupported(state, set)) return;
    std::mt19937 rng(1);
    alignas(32) int32_t re[kFftPoints], im[kFftPoints];
    for (int k = 0; k < kFftPoints; ++k) re[k] = static_cast<int32_t>(rng() % 100000), im[k] = static_cast<int32_t>(rng() % 100000);
    const TransformKernels kernels = transformKernels(set);
    ChannelPowers even, odd;
    for (auto _ : state) {
        kernels.powers(re, im, even.data(), odd.data());
        benchmark::DoNotOptimize(even);
        benchmark::DoNotOptimize(odd);
    }
}

std::vector<ChannelPowers*> pointers(std::vector<ChannelPowers>& rows) {
    std::vector<ChannelPowers*> out;
    for (ChannelPowers& row : rows) out.push_back(&row);
    return out;
}

// One piece's worth: 26 rows of the test signal, 16 judged.
void peakFinding(benchmark::State& state, KernelSet set) {
    if (skipUnsupported(state, set)) return;
    PowerSpectrogram spectrogram(set);
    const auto samples = testAudio(2048 + 25 * 512);
    std::vector<ChannelPowers> even(26), odd(26);
    spectrogram.computeChannelRows(samples.data(), static_cast<int64_t>(samples.size()), pointers(even), pointers(odd));
    PeakList peaks(16);
    for (auto _ : state) {
        peaks.clear();
        findPeaks(even, peaks, set);
        benchmark::DoNotOptimize(peaks);
    }
    state.SetItemsProcessed(state.iterations() * 16);  // judged rows
}

// The prefilter's parts for one row: its keys, and the maxima of those keys.
void rowKeys(benchmark::State& state) {
    if (skipUnsupported(state, KernelSet::kAvx2)) return;
    PowerSpectrogram spectrogram;
    const auto samples = testAudio(kFrameLength);
    ChannelPowers even, odd;
    ChannelPowers* evenRows[] = {&even};
    ChannelPowers* oddRows[] = {&odd};
    spectrogram.computeChannelRows(samples.data(), kFrameLength, evenRows, oddRows);
    RowKeys keys;
    RowMaxima maxima;
    for (auto _ : state) {
        computeRowKeysAvx2(even.data(), keys);
        if (state.range(0) != 0) computeRowMaximaAvx2(keys, maxima);
        benchmark::DoNotOptimize(keys.cells_);
        benchmark::DoNotOptimize(maxima.reach16_);
    }
}
BENCHMARK(rowKeys)->Arg(0)->Arg(1)->ArgNames({"withMaxima"});

// Pairing one piece's worth: 16 anchor rows with their 24 rows of look-ahead.
void pairing(benchmark::State& state) {
    PowerSpectrogram spectrogram;
    const auto samples = testAudio(2048 + 49 * 512);
    std::vector<ChannelPowers> even(50), odd(50);
    spectrogram.computeChannelRows(samples.data(), static_cast<int64_t>(samples.size()), pointers(even), pointers(odd));
    PeakList peaks(40);
    findPeaks(even, peaks);
    TargetWindow window;
    std::vector<PeakPair> pairs;
    pairs.reserve(100000);
    for (auto _ : state) {
        pairs.clear();
        benchmark::DoNotOptimize(pairPeaks(peaks, 0, pairs, window));
        benchmark::DoNotOptimize(pairs.data());
    }
    state.SetItemsProcessed(state.iterations() * 16);  // anchor rows
    state.counters["peaks per row"] = static_cast<double>(peaks.row(0).size() + peaks.row(20).size()) / 2;
}
BENCHMARK(pairing);

BENCHMARK_CAPTURE(fftStages, portable, KernelSet::kPortable);
BENCHMARK_CAPTURE(fftStages, avx2, KernelSet::kAvx2);
BENCHMARK_CAPTURE(realInputStages, portable, KernelSet::kPortable);
BENCHMARK_CAPTURE(realInputStages, avx2, KernelSet::kAvx2);
BENCHMARK_CAPTURE(windowing, portable, KernelSet::kPortable);
BENCHMARK_CAPTURE(windowing, avx2, KernelSet::kAvx2);
BENCHMARK_CAPTURE(powers, portable, KernelSet::kPortable);
BENCHMARK_CAPTURE(powers, avx2, KernelSet::kAvx2);
BENCHMARK_CAPTURE(peakFinding, portable, KernelSet::kPortable);
BENCHMARK_CAPTURE(peakFinding, avx2, KernelSet::kAvx2);

}  // namespace
}  // namespace sonmark

BENCHMARK_MAIN();
