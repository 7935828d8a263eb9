// Processor time of whole `sonmark` processes, start-up included: what a
// script pays per call. Each case runs alternately with every tool given,
// so that a loaded machine weighs on all of them alike.
//
//   sonmark_startup_bench [--runs N] [--tool PATH] [--baseline PATH]
//
// --baseline: another build of the tool (e.g. of an older commit) to set
// side by side; the ratios are its time over this one's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "bench/test_signal.h"

namespace {

using sonmark::bench::runChild;
using sonmark::bench::TestSignal;

void writeWav(const std::string& path, const std::vector<int16_t>& samples, int rate, int channels) {
    const auto le = [](uint32_t v, int bytes) {
        std::string out;
        for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>(v >> (8 * k) & 0xFF));
        return out;
    };
    const auto bytes = static_cast<uint32_t>(samples.size() * 2);
    std::ofstream out(path, std::ios::binary);
    out << "RIFF" << le(36 + bytes, 4) << "WAVEfmt " << le(16, 4) << le(1, 2) << le(channels, 2) << le(rate, 4)
        << le(rate * 2 * channels, 4) << le(2 * channels, 2) << le(16, 2) << "data" << le(bytes, 4);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// Seconds of the test signal from `start`, as a WAV file of `channels`
// (the second channel half a second later) at `rate`.
void writeExcerpt(const std::string& path, double start, double seconds, int rate, int channels) {
    const TestSignal signal(rate);
    const auto first = static_cast<int64_t>(start * rate), count = static_cast<int64_t>(seconds * rate);
    const std::vector<int16_t> left = signal.render(first, count), right = signal.render(first + rate / 2, count);
    std::vector<int16_t> samples;
    for (int64_t i = 0; i < count; ++i) {
        samples.push_back(left[static_cast<size_t>(i)]);
        if (channels == 2) samples.push_back(right[static_cast<size_t>(i)]);
    }
    writeWav(path, samples, rate, channels);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 40;
    std::vector<std::string> tools{SONMARK_TOOL};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--tool" && i + 1 < argc) {
            tools[0] = argv[++i];
        } else if (arg == "--baseline" && i + 1 < argc) {
            tools.push_back(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: sonmark_startup_bench [--runs N] [--tool PATH] [--baseline PATH]\n");
            return 2;
        }
    }
    namespace fs = std::filesystem;
    std::string dir = (fs::temp_directory_path() / "sonmark-startup-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return 1;
    // Three reference tracks of a minute (44.1 kHz stereo), clips of 10 s of the second.
    std::vector<std::string> tracks;
    for (int t = 0; t < 3; ++t) {
        tracks.push_back(dir + "/track" + std::to_string(t) + ".wav");
        writeExcerpt(tracks.back(), 600.0 * t, 60, 44100, 2);
    }
    writeExcerpt(dir + "/clip-8k-mono.wav", 620, 10, 8000, 1);
    writeExcerpt(dir + "/clip-44k-stereo.wav", 620, 10, 44100, 2);
    // Bytes after the RIFF chunk: a file FFmpeg's decoders read.
    fs::copy_file(dir + "/clip-44k-stereo.wav", dir + "/clip-decoded.wav");
    std::ofstream(dir + "/clip-decoded.wav", std::ios::app | std::ios::binary) << "tail";
    for (size_t k = 0; k < tools.size(); ++k) {
        std::vector<std::string> add{tools[k], "index", "add", "--db", dir + "/index" + std::to_string(k) + ".db"};
        add.insert(add.end(), tracks.begin(), tracks.end());
        if (runChild(add, true, true).exitStatus != 0) {
            std::fprintf(stderr, "%s: index add failed\n", tools[k].c_str());
            return 1;
        }
    }

    const struct {
        const char* name;
        std::vector<std::string> args;  // "DB" stands for the tool's index
    } cases[] = {
        {"--version", {"--version"}},
        {"identify, 10 s WAV, 8000 Hz mono", {"identify", "--db", "DB", dir + "/clip-8k-mono.wav"}},
        {"identify, 10 s WAV, 44.1 kHz stereo", {"identify", "--db", "DB", dir + "/clip-44k-stereo.wav"}},
        {"identify, 10 s WAV that FFmpeg decodes", {"identify", "--db", "DB", dir + "/clip-decoded.wav"}},
        {"fingerprint, 10 s WAV, 44.1 kHz stereo", {"fingerprint", dir + "/clip-44k-stereo.wav"}},
    };
    std::printf("Processor time (user + system) per process, median (least) of %d runs, tools alternated\n", runs);
    for (size_t k = 0; k < tools.size(); ++k) std::printf("  tool %zu: %s\n", k, tools[k].c_str());
    for (const auto& c : cases) {
        std::vector<std::vector<double>> ms(tools.size());
        for (int r = 0; r < runs; ++r)
            for (size_t k = 0; k < tools.size(); ++k) {
                std::vector<std::string> argv{tools[k]};
                for (const std::string& a : c.args) argv.push_back(a == "DB" ? dir + "/index" + std::to_string(k) + ".db" : a);
                const auto result = runChild(argv, true, true);
                if (result.exitStatus != 0) std::fprintf(stderr, "%s: exit status %d\n", c.name, result.exitStatus);
                ms[k].push_back(result.cpuSeconds * 1000);
            }
        std::printf("%-42s", c.name);
        for (size_t k = 0; k < tools.size(); ++k)
            std::printf("  %7.2f ms (%6.2f)", median(ms[k]), *std::min_element(ms[k].begin(), ms[k].end()));
        if (tools.size() > 1) std::printf("  baseline/tool %.2f", median(ms[1]) / median(ms[0]));
        std::printf("\n");
    }
    fs::remove_all(dir);
    return 0;
}
