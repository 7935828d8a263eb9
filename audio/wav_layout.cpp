#include "wav_layout.h"

#include <cstring>

namespace sonmark::audio {
namespace {

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool isPlaceholder(uint32_t size) { return size == 0 || size == UINT32_MAX; }

}  // namespace

std::optional<WavLayout> readWavLayout(std::span<const unsigned char> head) {
    if (head.size() < 12 || std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(head.data() + 8, "WAVE", 4) != 0)
        return std::nullopt;
    WavLayout layout;
    const uint32_t riffSize = le32(head.data() + 4);
    if (!isPlaceholder(riffSize)) layout.riffEnd = uint64_t{riffSize} + 8;
    // Chunks follow each other, each padded to an even length.
    uint64_t at = 12;
    while (at + 8 <= head.size()) {
        const unsigned char* chunk = head.data() + at;
        const uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (!isPlaceholder(size)) layout.dataEnd = at + 8 + size;
            break;
        }
        at += 8 + uint64_t{size} + (size & 1u);
    }
    return layout;
}

std::optional<std::string> wavShortfall(const WavLayout& layout, uint64_t available) {
    if (layout.dataEnd > available)
        return "truncated: the WAV header declares " + std::to_string(layout.dataEnd) +
               " bytes up to the end of the samples, the file has " + std::to_string(available);
    if (layout.riffEnd > available)
        return "truncated: the WAV header declares " + std::to_string(layout.riffEnd) + " bytes, the file has " +
               std::to_string(available);
    return std::nullopt;
}

}  // namespace sonmark::audio
