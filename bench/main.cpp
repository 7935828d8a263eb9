// sonmark_bench: prints the performance figures of the library, each as a
// ratio of quantities measured side by side in this run.
//
//   sonmark_bench [--minutes M] [--scaling-minutes M] [--input FILE] [--no-fpcalc] [--baseline LIBDIR]
//   sonmark_bench --ab LIBDIR | --ab-control [--minutes M | --input FILE] [--rounds R] [--cpu K]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "bench/bench_options.h"
#include "bench/figures.h"
#include "spectral/kernel_set.h"

namespace {

// The processor's name and family as the kernel reports them.
std::string processorDescription() {
    // Reads until both fields are found, which on a machine with many cores means the entry of the
    // first processor alone. A field that never appears stays empty in the result. Lines longer
    // than the buffer arrive in pieces, each tested like a line of its own.
    std::FILE* file = std::fopen("/proc/cpuinfo", "r");
    if (file == nullptr) return "unknown processor";
    std::string name, family;
    char line[4096];
    while (std::fgets(line, sizeof line, file) != nullptr && (name.empty() || family.empty())) {
        const std::string text = line;
        // Takes what follows the first colon and trims blanks, tabs and the line end: "cpu
        // family\t: 6\n" gives "6". Without a colon it gives an empty string, so the search for
        // that field goes on.
        const auto value = [&] {
            const size_t colon = text.find(':');
            std::string v = colon == std::string::npos ? "" : text.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
            while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
            return v;
        };
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // The check for empty keeps the first value found.
        if (name.empty() && text.rfind("model name", 0) == 0) name = value();
        if (family.empty() && text.rfind("cpu family", 0) == 0) family = value();
    }
    std::fclose(file);
    return name + ", family " + family;
}

// Goes to the error stream, leaving standard output to the figures. The options --child-memory,
// --child-file and --capacity are accepted by main but not listed, as they belong to the processes
// the program starts itself.
void usage() {
    std::fprintf(stderr,
                 "usage: sonmark_bench [--minutes M] [--scaling-minutes M] [--input FILE] [--no-fpcalc]\n"
                 "                     [--baseline LIBDIR]\n"
                 "       sonmark_bench --ab LIBDIR | --ab-control [--minutes M | --input FILE] [--rounds R] [--cpu K]\n"
                 "  --minutes M          audio for throughput, floor, memory and fpcalc (default 60)\n"
                 "  --scaling-minutes M  audio per thread in the scaling runs (default 60)\n"
                 "  --input FILE         raw s16le mono samples at 8000/s instead of the test signal\n"
                 "                       (fpcalc gets it resampled to 11025/s by ffmpeg)\n"
                 "  --no-fpcalc          leave out the comparison with fpcalc\n"
                 "  --baseline LIBDIR    also run the memory and raw-file runs against the libsonmark.so.0\n"
                 "                       in LIBDIR (another build of the library), side by side\n"
                 "  --ab LIBDIR          only this: this build's library and LIBDIR's libsonmark.so.0 in this\n"
                 "                       process, taking turns of 64 blocks of 4096 samples on one core; the\n"
                 "                       ratio of their CPU times per round, and whether their records agree\n"
                 "  --ab-control         the same against a copy of this build's library (the method's noise)\n"
                 "  --rounds R           --ab: passes over the audio, one ratio each (default 21)\n"
                 "  --cpu K              --ab: the core to pin to (default: the one it starts on)\n");
}

}  // namespace

// Parses all options first, then takes one of three ways: a child's measurement, the comparison of
// two libraries, or the full series of figures. A bad option ends with status 2, a failure at run
// time with 1.
int main(int argc, char** argv) {
    using namespace sonmark::bench;
    BenchOptions options;
    char self[4096] = {};
    // readlink writes no terminating zero. The array starts out zeroed and its last byte is never
    // offered, so the path is terminated at any length. The path is kept in the options, from
    // which the child commands are built.
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    options.self = self;
    std::string childMode, childArg;
    long long capacity = 0;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        // An option that needs a value but comes last matches no branch and so ends in the usage
        // text. The branches step over the value with ++k.
        const bool hasValue = k + 1 < argc;
        if (arg == "--minutes" && hasValue) {
            options.minutes = std::atof(argv[++k]);
        } else if (arg == "--scaling-minutes" && hasValue) {
            options.scalingMinutes = std::atof(argv[++k]);
        } else if (arg == "--input" && hasValue) {
            options.input = argv[++k];
        } else if (arg == "--baseline" && hasValue) {
            options.baseline = argv[++k];
        } else if (arg == "--ab" && hasValue) {
            options.ab = true;
            // The directory shares its field with --baseline, so whichever of the two options
            // comes later decides.
            options.baseline = argv[++k];
        } else if (arg == "--ab-control") {
            options.ab = options.abControl = true;
        } else if (arg == "--rounds" && hasValue) {
            // At least one round: zero, a negative number or text that is no number all become 1.
            options.rounds = std::max(1, std::atoi(argv[++k]));
        } else if (arg == "--cpu" && hasValue) {
            options.cpu = std::atoi(argv[++k]);
        } else if (arg == "--no-fpcalc") {
            options.fpcalc = false;
        } else if ((arg == "--child-memory" || arg == "--child-file") && hasValue) {
            // Only noted here and run after the loop, because the options a child needs, such as
            // --minutes and --capacity, may follow it.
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
        // Has to come before anything is printed: the parent parses the child's standard output
        // from its first character, and a heading would break that. The word "single" selects the
        // single block, any other word the small blocks.
        if (childMode == "--child-memory") return runMemoryChild(options, childArg == "single", capacity);
        if (childMode == "--child-file") return runFileChild(childArg.c_str());

        char source[64];
        std::snprintf(source, sizeof source, "generated test signal, %.1f minutes", options.minutes);
        std::printf("sonmark_bench: %s; %ld cores online\n", options.input.empty() ? source : options.input.c_str(),
                    sysconf(_SC_NPROCESSORS_ONLN));
        std::printf("processor: %s; kernel family: %s (AVX2 %s, AVX-512 %s; SONMARK_KERNEL_SET=%s)\n",
                    processorDescription().c_str(), sonmark::kernelSetName(sonmark::bestKernelSet()),
                    sonmark::kernelSetSupported(sonmark::KernelSet::kAvx2) ? "yes" : "no",
                    sonmark::kernelSetSupported(sonmark::KernelSet::kAvx512) ? "yes" : "no",
                    std::getenv("SONMARK_KERNEL_SET") != nullptr ? std::getenv("SONMARK_KERNEL_SET") : "unset");
        // Comes after the two heading lines, which name the processor and kernels for both kinds
        // of report, and before the audio for the full series is loaded.
        if (options.ab) return runAbComparison(options);
        // Loaded once and shared by the throughput, allocation and scaling figures. The memory
        // runs obtain their own audio in child processes.
        const auto audio = loadAudio(options, options.minutes, kLibraryRate);
        const ThroughputFigures figures = printThroughputAndFloor(audio);
        // When the output goes to a file or pipe it is buffered; flushing shows the finished
        // figures before the next long step.
        std::fflush(stdout);
        // Needs the number of record bytes from the throughput run to size the children's output
        // buffers, so that run must come first.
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
