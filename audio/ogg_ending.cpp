#include "ogg_ending.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace sonmark::audio {
namespace {

constexpr size_t kHeaderBytes = 27;  // up to the segment table
constexpr unsigned char kCapture[] = {'O', 'g', 'g', 'S'};

// Ogg's page checksum: CRC-32, polynomial 0x04C11DB7, not reflected, zero
// start, over the page with its checksum field zeroed.
constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

// The length of the whole page at `at` whose checksum holds, or 0.
size_t wholePageLength(std::span<const unsigned char> bytes, size_t at) {
    const size_t left = bytes.size() - at;
    if (left < kHeaderBytes || std::memcmp(bytes.data() + at, kCapture, 4) != 0 || bytes[at + 4] != 0) return 0;
    const size_t segments = bytes[at + 26];
    if (left < kHeaderBytes + segments) return 0;
    size_t length = kHeaderBytes + segments;
    for (size_t k = 0; k < segments; ++k) length += bytes[at + kHeaderBytes + k];
    if (left < length) return 0;
    uint32_t crc = 0;
    for (size_t k = 0; k < length; ++k) {
        const unsigned char b = k >= 22 && k < 26 ? 0 : bytes[at + k];
        crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFFu];
    }
    const unsigned char* stored = bytes.data() + at + 22;
    const uint32_t expected = static_cast<uint32_t>(stored[0]) | static_cast<uint32_t>(stored[1]) << 8 |
                              static_cast<uint32_t>(stored[2]) << 16 | static_cast<uint32_t>(stored[3]) << 24;
    return crc == expected ? length : 0;
}

}  // namespace

std::optional<std::string> oggCutShort(std::span<const unsigned char> tail) {
    // Walk the whole pages, skipping bytes that start none (the page the
    // tail begins inside, damage).
    size_t lastEnd = 0;
    bool found = false;
    for (size_t at = 0; at < tail.size();) {
        if (const size_t length = wholePageLength(tail, at); length != 0) {
            at += length;
            lastEnd = at;
            found = true;
        } else {
            ++at;
        }
    }
    if (!found || lastEnd == tail.size()) return std::nullopt;
    // Other bytes after the pages (a tag some programs append) are no cut.
    const std::span<const unsigned char> rest = tail.subspan(lastEnd);
    if (std::memcmp(rest.data(), kCapture, std::min(rest.size(), sizeof kCapture)) != 0) return std::nullopt;
    return "truncated: the file ends inside an Ogg page, " + std::to_string(rest.size()) +
           " bytes after the last whole page";
}

}  // namespace sonmark::audio
