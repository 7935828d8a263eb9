// sonmark_bench: prints the performance figures of the library, each as a
// ratio of quantities measured side by side in this run.
//
//   sonmark_bench [--minutes M] [--scaling-minutes M] [--input FILE] [--no-fpcalc] [--baseline LIBDIR]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "bench/bench_options.h"
#include "bench/figures.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: sonmark_bench [--minutes M] [--scaling-minutes M] [--input FILE] [--no-fpcalc]\n"
                 "                     [--baseline LIBDIR]\n"
                 "  --minutes M          audio for throughput, floor, memory and fpcalc (default 60)\n"
                 "  --scaling-minutes M  audio per thread in the scaling runs (default 60)\n"
                 "  --input FILE         raw s16le mono samples at 8000/s instead of the test signal\n"
                 "  --no-fpcalc          leave out the comparison with fpcalc\n"
                 "  --baseline LIBDIR    also run the memory and raw-file runs against the libsonmark.so.0\n"
                 "                       in LIBDIR (another build of the library), side by side\n");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sonmark::bench;
    BenchOptions options;
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    options.self = self;
    std::string childMode, childArg;
    long long capacity = 0;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        const bool hasValue = k + 1 < argc;
        if (arg == "--minutes" && hasValue) {
            options.minutes = std::atof(argv[++k]);
        } else if (arg == "--scaling-minutes" && hasValue) {
            options.scalingMinutes = std::atof(argv[++k]);
        } else if (arg == "--input" && hasValue) {
            options.input = argv[++k];
        } else if (arg == "--baseline" && hasValue) {
            options.baseline = argv[++k];
        } else if (arg == "--no-fpcalc") {
            options.fpcalc = false;
        } else if ((arg == "--child-memory" || arg == "--child-file") && hasValue) {
            childMode = arg;
            childArg = argv[++k];
        } else if (arg == "--capacity" && hasValue) {
            capacity = std::atoll(argv[++k]);
        } else {
            usage();
            return 2;
        }
    }
    try {
        if (childMode == "--child-memory") return runMemoryChild(options, childArg == "single", capacity);
        if (childMode == "--child-file") return runFileChild(childArg.c_str());

        std::printf("sonmark_bench: %s, %.1f minutes; %ld cores online\n",
                    options.input.empty() ? "generated test signal" : options.input.c_str(), options.minutes,
                    sysconf(_SC_NPROCESSORS_ONLN));
        const auto audio = loadAudio(options, options.minutes, kLibraryRate);
        const ThroughputFigures figures = printThroughputAndFloor(audio);
        std::fflush(stdout);
        printPeakMemory(options, figures.recordBytes);
        printSteadyStateAllocations(audio);
        std::fflush(stdout);
        printThreadScaling(audio, options.scalingMinutes);
        std::fflush(stdout);
        if (options.fpcalc) printFpcalcComparison(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sonmark_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
