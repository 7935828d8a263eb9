/*
 * Builds the declared size from the first 12 bytes and compares it with the file system's size,
 * without walking the chunks that follow.
 */
#include "riff_length.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace sonmark::audio {

std::optional<std::string> riffTruncation(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    unsigned char header[12];
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) return std::nullopt;
    // The field is little-endian whatever the host's byte order: the bytes 24 08 00 00 give 0x824
    // = 2084.
    const uint32_t chunkSize = static_cast<uint32_t>(header[4]) | static_cast<uint32_t>(header[5]) << 8 |
                               static_cast<uint32_t>(header[6]) << 16 | static_cast<uint32_t>(header[7]) << 24;
    // Writers that cannot seek back leave 0 or the largest value.
    if (chunkSize == 0 || chunkSize == UINT32_MAX) return std::nullopt;
    // The field leaves out the "RIFF" tag and itself, so 2084 declares a file of 2092 bytes; 64
    // bits keep the sum from wrapping.
    const uint64_t declared = uint64_t{chunkSize} + 8;
    std::error_code ec;
    const uintmax_t actual = std::filesystem::file_size(path, ec);
    // Extra bytes after the RIFF chunk are no cut.
    if (ec || actual >= declared) return std::nullopt;
    return "truncated: the WAV header declares " + std::to_string(declared) + " bytes, the file has " +
           std::to_string(actual);
}

}  // namespace sonmark::audio
