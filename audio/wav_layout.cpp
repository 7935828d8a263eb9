#include "wav_layout.h"

#include <cstring>

namespace sonmark::audio {
namespace {

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Writers that cannot seek back to fill in the sizes leave 0, or a value
// near 2^31 or 2^32 (0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFF000 and those plus the
// header's length are all in use). A real file of about 2 or 4 GB cut short
// goes unreported rather than every stream from such a writer.
bool isPlaceholder(uint32_t size) {
    constexpr uint32_t kNear = 1u << 16;
    return size == 0 || (size >= 0x80000000u - kNear && size <= 0x80000000u + kNear) || size >= 0xFFFFFFFFu - kNear;
}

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
