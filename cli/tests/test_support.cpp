/*
 * Runs the tool in-process and builds both the inputs and the expected records its output is
 * compared with. Signals are generated from fixed seeds, so a test can make the same samples again
 * and feed them to the tool through a file and to the library directly. Binary records and text
 * lines are then reduced to (frame, hash) pairs, which lets tests compare outputs whose order or
 * format differs.
 */
#include "test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "run.h"
#include "audio/sample_signal.h"
#include "sonmark.h"

namespace sonmark::cli::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sonmark-cli-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, so the path may be taken from
    // pattern only after the call.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the whole test program.
    std::filesystem::remove_all(path_, ec);
}

ToolResult runTool(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = run(args, out, err);
    return {status, out.str(), err.str()};
}

void runFfmpeg(const std::vector<std::string>& args) {
    const std::string program = SONMARK_FFMPEG_PROGRAM;
    if (program.empty()) throw std::runtime_error("the ffmpeg program was not found at configure time");
    std::vector<std::string> all = {program, "-nostdin", "-v", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
        // argv borrows the buffers of the strings in all, which must stay unchanged until execv;
        // the list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
        // from the parent, and 127 makes the parent throw.
        _exit(127);
    }
    int status = 0;
    // The order matters: waitpid with -1 would wait for any child, and WEXITSTATUS has meaning
    // only after WIFEXITED holds.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& a : all) line += a + " ";
        throw std::runtime_error("failed: " + line);
    }
}

void writeBytes(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so a reader can open the file as
    // soon as this returns. Existing content is replaced.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeRawSamples(const std::string& path, const std::vector<int16_t>& samples) {
    std::string bytes;
    for (const int16_t s : samples) {
        // The low byte goes first whatever the host's byte order: -2, or 0xFFFE, is written as FE
        // FF.
        bytes.push_back(static_cast<char>(s & 0xFF));
        bytes.push_back(static_cast<char>((static_cast<uint16_t>(s) >> 8) & 0xFF));
    }
    writeBytes(path, bytes);
}

std::vector<int16_t> makeTestSignal(int rate, size_t count) {
    std::vector<int16_t> samples = audio::makeSampleSignal(rate, count);
    uint32_t noise = 12345;
    uint32_t phase = 0;
    for (size_t i = 0; i < count; ++i) {
        noise = noise * 1664525u + 1013904223u;
        // A falling chirp, 3500 Hz to 500 Hz every 3 s, as a square wave.
        const uint64_t milliHertz = 3'500'000 - 3'000'000 * (i % (3 * static_cast<size_t>(rate))) /
                                                    (3 * static_cast<size_t>(rate));
        // A full turn of phase is 2^32, so overflow simply starts the next cycle. At rate 8000 and
        // i = 12000 the chirp is at 2000 Hz, a quarter turn per sample, which adds 2^30.
        phase += static_cast<uint32_t>((milliHertz << 32) / (static_cast<uint64_t>(rate) * 1000));
        const int32_t square = (phase >> 31) != 0 ? 2500 : -2500;
        // The top ten bits give 0 to 1023, shifted here to -512 to 511.
        const int32_t hiss = static_cast<int32_t>(noise >> 22) - 512;
        // The sum is formed in 32 bits so it can be clamped: 32000 + 2500 + 511 becomes 32767
        // instead of wrapping negative.
        const int32_t mixed = samples[i] + square + hiss;
        samples[i] = static_cast<int16_t>(mixed > 32767 ? 32767 : mixed < -32768 ? -32768 : mixed);
    }
    return samples;
}

std::string libraryBytes(const std::vector<int16_t>& samples, size_t blockSize) {
    Sonmarker* handle = CreateSonmarker();
    std::vector<unsigned char> buffer(static_cast<size_t>(SONMARK_OUTPUT_BYTES(blockSize)));
    std::string all;
    // One handle serves all blocks, so the library sees a continuous stream. blockSize must be
    // above zero or the loop never advances.
    for (size_t at = 0; at < samples.size(); at += blockSize) {
        const size_t n = std::min(blockSize, samples.size() - at);
        // The call takes the buffer's capacity here and leaves the number of bytes written, so it
        // must be set again for each block.
        auto bytes = static_cast<int32_t>(buffer.size());
        ComputeSonmarks(handle, samples.data() + at, static_cast<int32_t>(n), buffer.data(), &bytes);
        all.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(bytes));
    }
    DestroySonmarker(handle);
    return all;
}

RecordSet recordSet(const std::string& binaryRecords) {
    RecordSet set;
    // Bytes at the end that do not fill a record are ignored, and equal records collapse into one.
    for (size_t k = 0; k + SONMARK_RECORD_BYTES <= binaryRecords.size(); k += SONMARK_RECORD_BYTES)
        set.emplace(SonmarkRecordFrame(binaryRecords.data() + k), SonmarkRecordHash(binaryRecords.data() + k));
    return set;
}

std::vector<std::pair<uint64_t, uint32_t>> parseTextRecords(const std::string& text) {
    std::vector<std::pair<uint64_t, uint32_t>> records;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        uint64_t frame = 0;
        std::string time, hash;
        fields >> frame >> time >> hash;
        // A line without a hash makes stoul throw, so malformed output fails the test instead of
        // going unnoticed.
        records.emplace_back(frame, static_cast<uint32_t>(std::stoul(hash, nullptr, 16)));
    }
    return records;
}

}  // namespace sonmark::cli::test
