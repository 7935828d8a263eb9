/*
 * Supplies the benchmark's audio, from a raw file or the generated signal, and builds the command
 * lines with which the program runs itself as a child.
 */
#include "bench/bench_options.h"

#include <cstdio>
#include <stdexcept>

#include "bench/test_signal.h"

namespace sonmark::bench {

std::vector<int16_t> readRawFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("cannot open " + path);
    std::vector<int16_t> samples;
    int16_t buffer[4096];
    size_t got = 0;
    // fread counts whole samples, so an odd last byte is dropped.
    while ((got = std::fread(buffer, sizeof buffer[0], 4096, file)) > 0) {
        samples.insert(samples.end(), buffer, buffer + got);
    }
    std::fclose(file);
    return samples;
}

std::vector<std::string> childCommand(const BenchOptions& options, bool baseline, std::vector<std::string> args) {
    // The program goes in first, so that a baseline's env and its setting can then be put before
    // it.
    args.insert(args.begin(), options.self);
    // The dynamic loader looks in LD_LIBRARY_PATH before the program's own
    // run path, so the child loads the baseline's libsonmark.so.0.
    if (baseline) args.insert(args.begin(), {"env", "LD_LIBRARY_PATH=" + options.baseline});
    return args;
}

std::vector<int16_t> loadAudio(const BenchOptions& options, double minutes, double rate) {
    // An input file is taken whole; minutes and rate then have no effect.
    if (!options.input.empty()) return readRawFile(options.input);
    return TestSignal(rate).render(0, static_cast<int64_t>(minutes * 60.0 * rate));
}

}  // namespace sonmark::bench
