// Command line of the benchmark, and the audio it runs on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonmark::bench {

inline constexpr double kLibraryRate = 8000.0;  // samples per second of our input

struct BenchOptions {
    double minutes = 60.0;          // audio of the main measurements
    double scalingMinutes = 60.0;   // audio per thread in the scaling runs
    std::string input;              // raw s16le mono file (8000/s) instead of the test signal
    bool fpcalc = true;             // compare with fpcalc when it is installed
    std::string self;               // path of this program, for child runs
    std::string baseline;           // directory of another build of the library, to compare with
    bool ab = false;                // --ab: both libraries in this process, taking turns
    bool abControl = false;         // --ab against a copy of this build's library
    int rounds = 21;                // --ab: passes over the audio, one ratio each
    int cpu = -1;                   // --ab: core to pin to (-1: the one it starts on)
};

// The samples of the run: the input file, or minutes of the test signal at rate.
std::vector<int16_t> loadAudio(const BenchOptions& options, double minutes, double rate);

// The command line of a child run of this program, against the baseline
// library when baseline is set.
std::vector<std::string> childCommand(const BenchOptions& options, bool baseline, std::vector<std::string> args);

// Raw s16le samples of a file (all of it).
std::vector<int16_t> readRawFile(const std::string& path);

}  // namespace sonmark::bench
