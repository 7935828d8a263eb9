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

// Returns true when the caller has to return at once: SkipWithError marks the run as failed but
// does not leave the benchmark function. Each benchmark calls it before it uses a kernel of the
// set, because instructions the processor lacks would end the whole program, not only that run.
bool skipUnsupported(benchmark::State& state, KernelSet set) {
    if (kernelSetSupported(set)) return false;
    state.SkipWithError("kernel not supported on this processor");
    return true;
}

// The audio begins at sample 8000 * 30 = 240000, thirty seconds in at this rate. The start is
// fixed, so every kernel set is timed on the same stretch and only the length differs between
// benchmarks.
std::vector<int16_t> testAudio(int64_t count) { return bench::TestSignal(8000.0).render(8000 * 30, count); }

// The window is inside the timed loop because it refills re and im, the arrays the transform then
// works on. The time is therefore that of both steps; windowing times the first step alone on the
// same audio, so the difference is the transform's share.
void fftStages(benchmark::State& state, KernelSet set) {
    if (skipUnsupported(state, set)) return;
    const auto samples = testAudio(kFrameLength);
    const AnalysisWindow window = makeAnalysisWindow();
    // 32 bytes hold eight int32_t, the width of one AVX2 register.
    alignas(32) int32_t re[kFftPoints], im[kFftPoints];
    const TransformKernels kernels = transformKernels(set);
    const FixedFft fft(set);
    for (auto _ : state) {
        kernels.window(samples.data(), window.data(), re, im);
        fft.transformSplit(re, im);
        // Makes the compiler treat the result as used; otherwise it could drop work whose output
        // nobody reads.
        benchmark::DoNotOptimize(re);
    }
}

// What the spectrogram runs per frame: the window into the real parts, then
// the stages for real input, of all bins (lowBins = 0) or of bins 0..1023
// alone as the transformer runs them.
void realInputStages(benchmark::State& state, KernelSet set) {
    if (skipUnsupported(state, set)) return;
    const auto samples = testAudio(kFrameLength);
    const AnalysisWindow window = makeAnalysisWindow();
    alignas(32) int32_t re[kFftPoints], im[kFftPoints];
    const TransformKernels kernels = transformKernels(set);
    for (auto _ : state) {
        // Only re is filled, on each pass, so that the stages start from windowed samples and not
        // from their previous output. Nothing here sets im before the first pass: real input has
        // no imaginary parts to supply.
        kernels.realWindow(samples.data(), window.data(), re);
        (state.range(0) ? kernels.realInputLowBinStages : kernels.realInputStages)(FftPlan::get(), re, im);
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
        // The same call with the same input as the first step of fftStages, so the two times can
        // be subtracted.
        kernels.window(samples.data(), window.data(), re, im);
        benchmark::DoNotOptimize(re);
    }
}

void powers(benchmark::State& state, KernelSet set) {
    if (skipUnsupported(state, set)) return;
    std::mt19937 rng(1);
    alignas(32) int32_t re[kFftPoints], im[kFftPoints];
    // The generator has the fixed seed 1, so each kernel set gets the same values, all in
    // 0..99999. The comma makes both assignments the body of the loop, re drawn before im. The
    // arrays are filled once, ahead of the timed loop.
    for (int k = 0; k < kFftPoints; ++k) re[k] = static_cast<int32_t>(rng() % 100000), im[k] = static_cast<int32_t>(rng() % 100000);
    const TransformKernels kernels = transformKernels(set);
    ChannelPowers even, odd;
    for (auto _ : state) {
        kernels.powers(re, im, even.data(), odd.data());
        benchmark::DoNotOptimize(even);
        benchmark::DoNotOptimize(odd);
    }
}

// Builds the list of row addresses that computeChannelRows takes. The pointers lead into the
// caller's vector, so they hold only while it is neither resized nor destroyed; the callers use
// them within a single call.
std::vector<ChannelPowers*> pointers(std::vector<ChannelPowers>& rows) {
    std::vector<ChannelPowers*> out;
    for (ChannelPowers& row : rows) out.push_back(&row);
    return out;
}

// One piece's worth: 26 rows of the test signal, 16 judged.
void peakFinding(benchmark::State& state, KernelSet set) {
    if (skipUnsupported(state, set)) return;
    PowerSpectrogram spectrogram(set);
    // The first frame takes 2048 samples and each of the other 25 adds 512, so 14848 samples give
    // the 26 rows.
    const auto samples = testAudio(2048 + 25 * 512);
    std::vector<ChannelPowers> even(26), odd(26);
    // Both channels are computed because the call fills them together, though only the even one is
    // searched below. This is outside the loop and not timed.
    spectrogram.computeChannelRows(samples.data(), static_cast<int64_t>(samples.size()), pointers(even), pointers(odd));
    PeakList peaks(16);
    for (auto _ : state) {
        // Emptied on each pass so that every search starts from the same state, while the list
        // object itself is reused.
        peaks.clear();
        findPeaks(even, peaks, set);
        benchmark::DoNotOptimize(peaks);
    }
    state.SetItemsProcessed(state.iterations() * 16);  // judged rows
}

// The prefilter's parts for one row: its keys, and the maxima of those keys.
void rowKeys(benchmark::State& state, KernelSet set) {
    if (skipUnsupported(state, set)) return;
    // A set other than kAvx512 selects the AVX2 functions, so only the two AVX sets may be
    // registered: a portable run would time AVX2 code after a support check for the portable set.
    const auto keysOf = set == KernelSet::kAvx512 ? computeRowKeysAvx512 : computeRowKeysAvx2;
    const auto maximaOf = set == KernelSet::kAvx512 ? computeRowMaximaAvx512 : computeRowMaximaAvx2;
    PowerSpectrogram spectrogram;
    const auto samples = testAudio(kFrameLength);
    ChannelPowers even, odd;
    // Arrays of one pointer, since the call takes lists of rows and kFrameLength samples make just
    // one frame.
    ChannelPowers* evenRows[] = {&even};
    ChannelPowers* oddRows[] = {&odd};
    spectrogram.computeChannelRows(samples.data(), kFrameLength, evenRows, oddRows);
    RowKeys keys;
    RowMaxima maxima;
    for (auto _ : state) {
        keysOf(even.data(), keys);
        // The argument 0 times the keys alone and 1 the keys with their maxima; the difference is
        // the cost of the maxima, which need the keys as input.
        if (state.range(0) != 0) maximaOf(keys, maxima);
        benchmark::DoNotOptimize(keys.cells_);
        benchmark::DoNotOptimize(maxima.reach16_);
    }
}
BENCHMARK_CAPTURE(rowKeys, avx2, KernelSet::kAvx2)->Arg(0)->Arg(1)->ArgNames({"withMaxima"});
BENCHMARK_CAPTURE(rowKeys, avx512, KernelSet::kAvx512)->Arg(0)->Arg(1)->ArgNames({"withMaxima"});

// Pairing one piece's worth: 16 anchor rows with their 24 rows of look-ahead,
// on the test signal (sparse = 1) or on rows of equal powers where every bin
// is a peak, the worst case (sparse = 0).
void pairing(benchmark::State& state, KernelSet set) {
    if (skipUnsupported(state, set)) return;
    // 40 rows are the 16 anchor rows plus the 24 rows of look-ahead.
    PeakList peaks(40);
    if (state.range(0) != 0) {
        PowerSpectrogram spectrogram;
        // 2048 + 49 * 512 = 27136 samples give 50 rows for 40 rows of peaks, the same surplus of
        // ten as 26 rows for 16 in peakFinding.
        const auto samples = testAudio(2048 + 49 * 512);
        std::vector<ChannelPowers> even(50), odd(50);
        spectrogram.computeChannelRows(samples.data(), static_cast<int64_t>(samples.size()), pointers(even), pointers(odd));
        // No set is passed to the preparation; only the timed call to pairPeaks is given the set
        // under test.
        findPeaks(even, peaks);
    } else {
        for (int r = 0; r < 40; ++r) {
            // Writes the peaks straight into the list without a search: each bin from
            // kLowestPeakBin up to the last, in rising order and with the same power. closeRow
            // then ends the row, so it must follow the row's last add.
            for (int i = kLowestPeakBin; i < kChannelBins; ++i) peaks.add(i, 1.0);
            peaks.closeRow();
        }
    }
    std::vector<PeakPair> pairs;
    // Space is reserved ahead and clear() keeps it, so that growth of the vector stays out of the
    // timing as long as the pairs fit.
    pairs.reserve(100000);
    for (auto _ : state) {
        pairs.clear();
        benchmark::DoNotOptimize(pairPeaks(peaks, 0, pairs, set));
        benchmark::DoNotOptimize(pairs.data());
    }
    state.SetItemsProcessed(state.iterations() * 16);  // anchor rows
    // A sample rather than a mean over all rows: the sizes of rows 0 and 20, halved. It shows how
    // dense the input of this run was.
    state.counters["peaks per row"] = static_cast<double>(peaks.row(0).size() + peaks.row(20).size()) / 2;
}
BENCHMARK_CAPTURE(pairing, portable, KernelSet::kPortable)->Arg(1)->Arg(0)->ArgNames({"sparse"});
BENCHMARK_CAPTURE(pairing, avx2, KernelSet::kAvx2)->Arg(1)->Arg(0)->ArgNames({"sparse"});
BENCHMARK_CAPTURE(pairing, avx512, KernelSet::kAvx512)->Arg(1)->Arg(0)->ArgNames({"sparse"});

// A frame's window, transform and powers, one frame at a time (batch = 0) or
// a batch of W frames in the lanes (batch = 1; time per batch). Their ratio
// is the number of frames from which a batch pays.
void spectrum(benchmark::State& state, KernelSet set) {
    if (skipUnsupported(state, set)) return;
    const TransformKernels kernels = transformKernels(set);
    // 0: one frame; 1: a batch; 2: a batch's window alone; 3: its powers alone.
    const int64_t mode = state.range(0);
    const bool batch = mode != 0;
    // Zero lanes mark a family without batch kernels. Mode 0 still runs there because it calls the
    // single-frame kernels alone.
    if (batch && kernels.batchLanes == 0) {
        state.SkipWithError("no batch kernels in this family");
        return;
    }
    const int lanes = batch ? kernels.batchLanes : 1;
    // Sixteen frames, each one hop after the last. The arrays below have 16 entries, so a batch
    // may have at most 16 lanes.
    const auto samples = testAudio(kFrameLength + 15 * kHopLength);
    const AnalysisWindow window = makeAnalysisWindow();
    struct alignas(64) Line {
        int32_t v[16];
    };
    // One Line per point has room for 16 lanes, and there are kFftPoints of them for each of re
    // and im. The alignment of the type carries over to the vector's storage.
    std::vector<Line> buffer(static_cast<size_t>(2 * kFftPoints));
    int32_t* re = buffer[0].v;
    // The imaginary parts follow directly after the real parts in use. With 8 lanes that is
    // halfway through the space for 16, and the second half of the buffer stays unused.
    int32_t* im = re + kFftPoints * lanes;
    // Rows one line more than 4 KiB apart, as the extractor keeps them.
    const size_t stride = state.range(1);
    std::vector<Line> rows(2 * 16 * stride / 64 + 1);
    const int16_t* frames[16];
    double* evenRows[16];
    double* oddRows[16];
    for (int f = 0; f < 16; ++f) {
        frames[f] = samples.data() + f * kHopLength;
        // The rows of a frame lie next to each other, even before odd. With a stride of 4160,
        // frame 3 has its even row at byte 6 * 4160 = 24960 and its odd row at 29120. The stride
        // has to be a multiple of 64 to keep every row on a line boundary.
        evenRows[f] = reinterpret_cast<double*>(reinterpret_cast<char*>(rows.data()) + 2 * f * stride);
        oddRows[f] = reinterpret_cast<double*>(reinterpret_cast<char*>(rows.data()) + (2 * f + 1) * stride);
    }
    for (auto _ : state) {
        if (batch) {
            // Mode 1 runs all three steps. In mode 3 neither the window nor the stages run, so the
            // powers are computed from the zeros the buffer was created with.
            if (mode != 3) kernels.batchWindow(frames, window.data(), re);
            if (mode == 1) kernels.batchRealInputLowBinStages(FftPlan::get(), re, im);
            if (mode != 2) kernels.batchPowers(re, im, evenRows, oddRows);
        } else {
            kernels.realWindow(frames[0], window.data(), re);
            kernels.realInputLowBinStages(FftPlan::get(), re, im);
            kernels.powers(re, im, evenRows[0], oddRows[0]);
        }
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * lanes);  // frames
}
// Four modes times two strides make eight runs. At 4096 all rows start at the same offset within a
// 4 KiB page; at 4160 each starts one 64-byte line further on than the row before.
BENCHMARK_CAPTURE(spectrum, avx2, KernelSet::kAvx2)->ArgsProduct({{0, 1, 2, 3}, {4096, 4160}})->ArgNames({"mode", "rowStride"});
BENCHMARK_CAPTURE(spectrum, avx512, KernelSet::kAvx512)->ArgsProduct({{0, 1, 2, 3}, {4096, 4160}})->ArgNames({"mode", "rowStride"});

// The stages alone on a batch, the real-input form (time per batch): all
// bins (lowBins = 0) or bins 0..1023 alone, as the transformer runs them.
void batchStages(benchmark::State& state, KernelSet set) {
    if (skipUnsupported(state, set)) return;
    const TransformKernels kernels = transformKernels(set);
    const int lanes = kernels.batchLanes;
    struct alignas(64) Line {
        int32_t v[16];
    };
    std::vector<Line> buffer(static_cast<size_t>(2 * kFftPoints));
    int32_t* re = buffer[0].v;
    int32_t* im = re + kFftPoints * lanes;
    const auto samples = testAudio(kFrameLength + 15 * kHopLength);
    const AnalysisWindow window = makeAnalysisWindow();
    const int16_t* frames[16];
    for (int f = 0; f < 16; ++f) frames[f] = samples.data() + f * kHopLength;
    kernels.batchWindow(frames, window.data(), re);
    // The stages work in place on re, so the windowed input is kept here and put back before each
    // pass.
    std::vector<int32_t> input(re, re + kFftPoints * lanes);
    for (auto _ : state) {
        // The copy is excluded from the time, so this measures the stages alone, whereas
        // realInputStages includes its window.
        state.PauseTiming();
        std::copy(input.begin(), input.end(), re);
        state.ResumeTiming();
        (state.range(0) ? kernels.batchRealInputLowBinStages : kernels.batchRealInputStages)(FftPlan::get(), re, im);
        benchmark::DoNotOptimize(re);
    }
    state.SetItemsProcessed(state.iterations() * lanes);
}
BENCHMARK_CAPTURE(batchStages, avx2, KernelSet::kAvx2)->Arg(0)->Arg(1)->ArgNames({"lowBins"});
BENCHMARK_CAPTURE(batchStages, avx512, KernelSet::kAvx512)->Arg(0)->Arg(1)->ArgNames({"lowBins"});

// The word after the function becomes part of the reported name, as in fftStages/portable, and the
// value after it is passed as the set.
BENCHMARK_CAPTURE(fftStages, portable, KernelSet::kPortable);
BENCHMARK_CAPTURE(fftStages, avx2, KernelSet::kAvx2);
BENCHMARK_CAPTURE(realInputStages, avx512, KernelSet::kAvx512)->Arg(0)->Arg(1)->ArgNames({"lowBins"});
BENCHMARK_CAPTURE(realInputStages, portable, KernelSet::kPortable)->Arg(0)->Arg(1)->ArgNames({"lowBins"});
BENCHMARK_CAPTURE(realInputStages, avx2, KernelSet::kAvx2)->Arg(0)->Arg(1)->ArgNames({"lowBins"});
BENCHMARK_CAPTURE(windowing, portable, KernelSet::kPortable);
BENCHMARK_CAPTURE(windowing, avx2, KernelSet::kAvx2);
BENCHMARK_CAPTURE(powers, portable, KernelSet::kPortable);
BENCHMARK_CAPTURE(powers, avx2, KernelSet::kAvx2);
BENCHMARK_CAPTURE(peakFinding, portable, KernelSet::kPortable);
BENCHMARK_CAPTURE(peakFinding, avx2, KernelSet::kAvx2);
BENCHMARK_CAPTURE(peakFinding, avx512, KernelSet::kAvx512);

}  // namespace
}  // namespace sonmark

// Stands outside the namespaces because it defines the program's global main.
BENCHMARK_MAIN();
