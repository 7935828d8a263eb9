/*
 * Builds a complete WAV file in memory, a 44-byte header followed by the samples, and writes it in
 * one call. The put helpers append the low byte first by shifting, so the file is little-endian
 * whatever the host's byte order.
 */
#include "wav_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace sonmark::audio {
namespace {

void put16(std::vector<char>& out, uint32_t v) {
    out.push_back(static_cast<char>(v));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::vector<char>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void putTag(std::vector<char>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

void writeWavFile(const std::string& path, std::span<const int16_t> samples, int rate, int channels) {
    const auto dataBytes = static_cast<uint32_t>(samples.size() * 2);
    const auto blockAlign = static_cast<uint32_t>(channels * 2);
    std::vector<char> bytes;
    bytes.reserve(44 + dataBytes);
    putTag(bytes, "RIFF");
    // Counts what follows this field: 4 bytes of "WAVE", 24 of the fmt chunk and 8 of the data
    // chunk's header, then the samples.
    put32(bytes, 36 + dataBytes);
    putTag(bytes, "WAVE");
    putTag(bytes, "fmt ");
    put32(bytes, 16);
    put16(bytes, 1);  // integer PCM
    put16(bytes, static_cast<uint32_t>(channels));
    put32(bytes, static_cast<uint32_t>(rate));
    put32(bytes, static_cast<uint32_t>(rate) * blockAlign);
    put16(bytes, blockAlign);
    put16(bytes, 16);
    putTag(bytes, "data");
    put32(bytes, dataBytes);
    for (const int16_t s : samples) put16(bytes, static_cast<uint16_t>(s));

    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check below also sees errors that appear only then.
    file.close();
    if (!file) throw std::runtime_error(path + ": cannot write: " + std::strerror(errno));
}

}  // namespace sonmark::audio
