#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/sonmark.h"
#include "bench/child_process.h"
#include "bench/core_pin.h"
#include "bench/figures.h"
#include "bench/round_ratios.h"

namespace sonmark::bench {

namespace {

std::string writeTemporary(const std::vector<int16_t>& samples, const char* tag) {
    std::string path = (std::filesystem::temp_directory_path() / ("sonmark-bench-" + std::string(tag) + "-XXXXXX")).string();
    const int fd = mkstemp(path.data());
    std::FILE* file = fdopen(fd, "wb");
    std::fwrite(samples.data(), sizeof samples[0], samples.size(), file);
    std::fclose(file);
    return path;
}

}  // namespace

void printFpcalcComparison(const BenchOptions& options) {
    std::printf("5. Comparison with fpcalc (raw s16 files, each program a child process, CPU = user + system)\n");
    if (runChild({"fpcalc", "-version"}, true, true).exitStatus != 0) {
        std::printf("   fpcalc not found (Debian package libchromaprint-tools); skipped\n");
        return;
    }
    // Each program at its usual rate: the test signal rendered at both, a
    // given input file resampled to 11025 samples per second by ffmpeg before
    // timing (so that fpcalc's time holds no resampling of its own).
    constexpr double fpcalcRate = 11025.0;
    const std::vector<int16_t> ours = loadAudio(options, options.minutes, kLibraryRate);
    const std::string oursPath = writeTemporary(ours, "8000");
    std::string theirsPath;
    if (options.input.empty()) {
        theirsPath = writeTemporary(loadAudio(options, options.minutes, fpcalcRate), "fpcalc");
    } else {
        theirsPath = writeTemporary({}, "fpcalc");
        const ChildResult resampled =
            runChild({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "s16le", "-ar", "8000", "-ac", "1", "-i", oursPath,
                      "-f", "s16le", "-ar", "11025", "-ac", "1", theirsPath},
                     true, true);
        if (resampled.exitStatus != 0) {
            std::printf("   ffmpeg could not resample the input to 11025/s (Debian package ffmpeg); skipped\n");
            std::remove(oursPath.c_str());
            std::remove(theirsPath.c_str());
            return;
        }
    }
    const std::vector<int16_t> theirs = readRawFile(theirsPath);
    const double oursSeconds = static_cast<double>(ours.size()) / kLibraryRate;
    const double theirsSeconds = static_cast<double>(theirs.size()) / fpcalcRate;

    // The programs take turns on one core (the one this bench is on when the
    // comparison starts), which goes first alternating by round, so that a
    // drift in the machine's speed falls on both alike; each round gives a
    // ratio of its own.
    const CorePin pin;
    constexpr int kRounds = 9;
    const bool withBaseline = !options.baseline.empty();
    double oursCpu = 0.0, theirsCpu = 0.0, baselineCpu = 0.0;
    RoundRatios oursOverTheirs, oursOverBaseline;
    bool ok = true;
    const auto runOurs = [&](bool baseline) {
        const ChildResult run = runChild(childCommand(options, baseline, {"--child-file", oursPath}), true);
        ok = ok && run.exitStatus == 0;
        return run.cpuSeconds;
    };
    const auto runTheirs = [&] {
        const ChildResult run = runChild({"fpcalc", "-raw", "-length", "0", "-format", "s16le", "-rate",
                                          std::to_string(static_cast<int>(fpcalcRate)), "-channels", "1", theirsPath},
                                         false, true);
        // fpcalc reports the end of a raw file as a decoding error (status 3)
        // after printing its result; the result is what counts.
        ok = ok && run.output.find("FINGERPRINT=") != std::string::npos;
        return run.cpuSeconds;
    };
    for (int round = 0; round < kRounds; ++round) {
        double a = 0.0, b = 0.0;
        if (round % 2 == 0) {
            a = runOurs(false);
            b = runTheirs();
        } else {
            b = runTheirs();
            a = runOurs(false);
        }
        oursCpu += a;
        theirsCpu += b;
        // (audio s per CPU s of ours) / (the same of fpcalc)
        oursOverTheirs.add((oursSeconds / a) / (theirsSeconds / b));
        if (withBaseline) {
            const double base = runOurs(true);
            baselineCpu += base;
            oursOverBaseline.add(base / a);
        }
    }
    std::remove(oursPath.c_str());
    std::remove(theirsPath.c_str());
    if (!ok) std::printf("   a child run failed; figures below are not meaningful\n");
    const double oursRate = kRounds * oursSeconds / oursCpu;
    const double theirsRate = kRounds * theirsSeconds / theirsCpu;
    std::printf("   %d rounds in turns on cpu %d%s\n", kRounds, pin.cpu(), pin.pinned() ? "" : " (not pinned)");
    std::printf("   sonmark at 8000/s           %10.1f audio s per CPU s\n", oursRate);
    std::printf("   fpcalc at %5.0f/s           %10.1f audio s per CPU s\n", fpcalcRate, theirsRate);
    std::printf("   sonmark / fpcalc            %10.2f   per round: median %.2f, %.2f to %.2f   (target >= 2)\n",
                oursRate / theirsRate, oursOverTheirs.medianValue(), oursOverTheirs.least(), oursOverTheirs.greatest());
    if (withBaseline) {
        const double baselineRate = kRounds * oursSeconds / baselineCpu;
        std::printf("   baseline library at 8000/s  %10.1f audio s per CPU s (%s)\n", baselineRate,
                    options.baseline.c_str());
        std::printf("   baseline / fpcalc           %10.2f;  this library / baseline %.2f (per round: median %.2f)\n",
                    baselineRate / theirsRate, oursRate / baselineRate, oursOverBaseline.medianValue());
    }
}

int runFileChild(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return 1;
    Sonmarker* handle = CreateSonmarker();
    std::vector<int16_t> block(4096);
    std::vector<unsigned char> output(static_cast<size_t>(SONMARK_OUTPUT_BYTES(4096)));
    long long records = 0;
    size_t got = 0;
    while ((got = std::fread(block.data(), 2, block.size(), file)) > 0) {
        auto bytes = static_cast<int32_t>(output.size());
        ComputeSonmarks(handle, block.data(), static_cast<int32_t>(got), output.data(), &bytes);
        records += bytes / 6;
    }
    std::fclose(file);
    DestroySonmarker(handle);
    std::printf("%lld\n", records);
    return 0;
}

}  // namespace sonmark::bench
