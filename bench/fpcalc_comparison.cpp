#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/sonmark.h"
#include "bench/child_process.h"
#include "bench/figures.h"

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

    // Alternate the programs so that all see the same machine load.
    constexpr int kRounds = 3;
    const bool withBaseline = !options.baseline.empty();
    double oursCpu = 0.0, theirsCpu = 0.0, baselineCpu = 0.0;
    bool ok = true;
    for (int round = 0; round < kRounds; ++round) {
        const ChildResult a = runChild(childCommand(options, false, {"--child-file", oursPath}), true);
        if (withBaseline) {
            const ChildResult base = runChild(childCommand(options, true, {"--child-file", oursPath}), true);
            ok = ok && base.exitStatus == 0;
            baselineCpu += base.cpuSeconds;
        }
        const ChildResult b = runChild({"fpcalc", "-raw", "-length", "0", "-format", "s16le", "-rate",
                                        std::to_string(static_cast<int>(fpcalcRate)), "-channels", "1", theirsPath},
                                       false, true);
        // fpcalc reports the end of a raw file as a decoding error (status 3)
        // after printing its result; the result is what counts.
        ok = ok && a.exitStatus == 0 && b.output.find("FINGERPRINT=") != std::string::npos;
        oursCpu += a.cpuSeconds;
        theirsCpu += b.cpuSeconds;
    }
    std::remove(oursPath.c_str());
    std::remove(theirsPath.c_str());
    if (!ok) std::printf("   a child run failed; figures below are not meaningful\n");
    const double oursRate = kRounds * oursSeconds / oursCpu;
    const double theirsRate = kRounds * theirsSeconds / theirsCpu;
    std::printf("   sonmark at 8000/s           %10.1f audio s per CPU s\n", oursRate);
    std::printf("   fpcalc at %5.0f/s           %10.1f audio s per CPU s\n", fpcalcRate, theirsRate);
    std::printf("   sonmark / fpcalc            %10.2f   (target >= 2)\n", oursRate / theirsRate);
    if (withBaseline) {
        const double baselineRate = kRounds * oursSeconds / baselineCpu;
        std::printf("   baseline library at 8000/s  %10.1f audio s per CPU s (%s)\n", baselineRate,
                    options.baseline.c_str());
        std::printf("   baseline / fpcalc           %10.2f;  this library / baseline %.2f\n", baselineRate / theirsRate,
                    oursRate / baselineRate);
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
