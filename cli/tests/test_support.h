// Helpers shared by the tool's tests: temporary directories, running the
// tool in-process, fixtures made with FFmpeg's program, library reference
// records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sonmark::cli::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

struct ToolResult {
    int status;
    std::string out;
    std::string err;
};
ToolResult runTool(const std::vector<std::string>& args);

// Runs FFmpeg's program with the given arguments (after "-v error -y");
// throws std::runtime_error with its status when it fails.
void runFfmpeg(const std::vector<std::string>& args);

void writeBytes(const std::string& path, const std::string& bytes);
std::string readBytes(const std::string& path);
void writeRawSamples(const std::string& path, const std::vector<int16_t>& samples);

// A test signal with more texture than the demo: the demo signal plus a
// second chirp and deterministic noise.
std::vector<int16_t> makeTestSignal(int rate, size_t count);

// The library's output bytes for samples fed in blocks of blockSize.
std::string libraryBytes(const std::vector<int16_t>& samples, size_t blockSize);

using RecordSet = std::set<std::pair<uint16_t, uint32_t>>;  // (wire frame, hash)
RecordSet recordSet(const std::string& binaryRecords);

// (frame, hash) of each line of text output, "# file" lines skipped.
std::vector<std::pair<uint64_t, uint32_t>> parseTextRecords(const std::string& text);

}  // namespace sonmark::cli::test
