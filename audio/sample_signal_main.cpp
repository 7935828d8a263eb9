// sonmark-sample OUT.wav [SECONDS]: writes the project's demo signal as a
// mono 16-bit WAV at the tool's analysis rate.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "analysis_rate.h"
#include "sample_signal.h"
#include "wav_file.h"

int main(int argc, char** argv) {
    using namespace sonmark::audio;
    if (argc < 2 || argc > 3 || argv[1][0] == '-') {
        std::cerr << "usage: sonmark-sample OUT.wav [SECONDS]\n";
        return 2;
    }
    // atof gives 0 for text that is not a number, which the range check then refuses.
    const double seconds = argc == 3 ? std::atof(argv[2]) : 6.0;
    // Written as a negation so that NaN, which fails both comparisons, is refused too.
    if (!(seconds > 0 && seconds <= 3600)) {
        std::cerr << "sonmark-sample: SECONDS must be in (0, 3600]\n";
        return 2;
    }
    try {
        // The cast rounds down, so a duration shorter than one sample gives a count of 0.
        const auto count = static_cast<size_t>(seconds * kDefaultAnalysisRate);
        writeWavFile(argv[1], makeSampleSignal(kDefaultAnalysisRate, count), kDefaultAnalysisRate);
    } catch (const std::exception& e) {
        // Status 1 means the work failed, 2 that the arguments were wrong.
        std::cerr << "sonmark-sample: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
