#include "plain_wav.h"

#include <algorithm>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace sonmark::audio {
namespace {

// Rates outside the range FFmpeg's path reads at (it refuses lower ones as
// implausible) are left to it.
constexpr uint32_t kLowestRate = 4000;
constexpr uint32_t kHighestRate = 384000;

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool readFileAt(std::FILE* file, uint64_t offset, void* into, size_t bytes) {
    return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(into, 1, bytes, file) == bytes;
}

bool isPadding(const unsigned char* id) {
    return std::memcmp(id, "JUNK", 4) == 0 || std::memcmp(id, "junk", 4) == 0 || std::memcmp(id, "PAD ", 4) == 0 ||
           std::memcmp(id, "FLLR", 4) == 0;
}

// A LIST/INFO body: sub-chunks that exactly fill it, each a printable
// four-letter code and a value. Like FFmpeg, the value is the text up to the
// first NUL of the padded value, and a later INAM or IART replaces an earlier one.
bool readInfo(const std::vector<unsigned char>& body, PlainWav& wav) {
    size_t at = 4;  // after "INFO"
    while (at < body.size()) {
        if (body.size() - at < 8) return false;
        const unsigned char* code = body.data() + at;
        for (int k = 0; k < 4; ++k)
            if (code[k] < 0x20 || code[k] > 0x7E) return false;
        const uint64_t size = le32(body.data() + at + 4);
        const uint64_t padded = size + (size & 1);
        if (padded > body.size() - at - 8) return false;
        const char* value = reinterpret_cast<const char*>(body.data() + at + 8);
        const std::string text(value, strnlen(value, static_cast<size_t>(padded)));
        if (std::memcmp(code, "INAM", 4) == 0) wav.title = text;
        if (std::memcmp(code, "IART", 4) == 0) wav.artist = text;
        at += 8 + static_cast<size_t>(padded);
    }
    return true;
}

bool has(const std::vector<unsigned char>& b, size_t i, std::initializer_list<unsigned char> bytes) {
    if (i + bytes.size() > b.size()) return false;
    return std::equal(bytes.begin(), bytes.end(), b.begin() + static_cast<ptrdiff_t>(i));
}

// The sync words of an IEC 61937 (S/PDIF) burst, which FFmpeg's WAV reader
// looks for in the first 64 KiB of 16-bit PCM data.
bool carriesSpdifBurst(const std::vector<unsigned char>& head) {
    for (size_t i = 0; i + 4 <= head.size(); ++i)
        if (has(head, i, {0x72, 0xF8, 0x1F, 0x4E}) || has(head, i, {0xF8, 0x72, 0x4E, 0x1F})) return true;
    return false;
}

// FFmpeg also runs the probes of raw compressed audio (MP3, ADTS AAC, LOAS,
// AC-3 and E-AC-3, DTS, TrueHD) over the first 16 KiB of 16-bit PCM data,
// and decodes the data as that codec when one scores 50 or more: a file
// labelled PCM that holds MP3 frames still plays. Those probes need either
// a frame header at the very start of the data (after leading zeros for
// MP3) or many frame headers in a row; this is true whenever they could
// score so, and for some PCM besides (which then simply goes to FFmpeg).
bool mightHoldCompressedAudio(const std::vector<unsigned char>& d) {
    if (has(d, 0, {'I', 'D', '3'})) return true;
    const auto mp3Header = [&](size_t i) {
        if (i + 4 > d.size() || d[i] != 0xFF || (d[i + 1] & 0xE0) != 0xE0) return false;
        const int layer = d[i + 1] >> 1 & 3, bitrate = d[i + 2] >> 4, rate = d[i + 2] >> 2 & 3;
        return layer != 0 && bitrate != 15 && rate != 3;
    };
    const auto adts = [&](size_t i) { return i + 2 <= d.size() && d[i] == 0xFF && (d[i + 1] & 0xF6) == 0xF0; };
    const auto loas = [&](size_t i) { return i + 2 <= d.size() && d[i] == 0x56 && (d[i + 1] & 0xE0) == 0xE0; };
    const auto ac3 = [&](size_t i) { return has(d, i, {0x0B, 0x77}) || has(d, i, {0x77, 0x0B}); };
    const auto dts = [&](size_t i) {
        return has(d, i, {0x7F, 0xFE, 0x80, 0x01}) || has(d, i, {0xFE, 0x7F, 0x01, 0x80}) ||
               has(d, i, {0x1F, 0xFF, 0xE8, 0x00}) || has(d, i, {0xFF, 0x1F, 0x00, 0xE8}) ||
               has(d, i, {0x64, 0x58, 0x20, 0x25});
    };
    size_t firstNonZero = 0;
    while (firstNonZero < d.size() && d[firstNonZero] == 0) ++firstNonZero;
    if (mp3Header(firstNonZero) || adts(0) || loas(0) || ac3(0) || ac3(16)) return true;
    size_t mp3s = 0, adtss = 0, loass = 0, ac3s = 0, dtss = 0;
    for (size_t i = 0; i < d.size(); ++i) {
        mp3s += mp3Header(i);
        adtss += adts(i);
        loass += loas(i);
        ac3s += ac3(i);
        dtss += dts(i);
        if (has(d, i, {0xF8, 0x72, 0x6F, 0xBA})) return true;  // TrueHD
    }
    // Chains of more than 200 MP3 or AC-3 frames, 500 ADTS or 100 LOAS
    // frames, or 4 DTS frames.
    return mp3s > 200 || ac3s > 200 || adtss > 500 || loass > 100 || dtss >= 4;
}

// The start of the data as FFmpeg's checks see it (64 KiB for S/PDIF, 16
// KiB for the probes, with a margin).
template <class ReadAt>
bool mayBeOtherThanPcm(const ReadAt& readAt, const PlainWav& wav) {
    constexpr size_t kLooked = (size_t{1} << 16) + 8;
    std::vector<unsigned char> head(static_cast<size_t>(std::min<uint64_t>(wav.dataBytes, kLooked)));
    if (!readAt(wav.dataOffset, head.data(), head.size())) return true;
    if (carriesSpdifBurst(head)) return true;
    head.resize(std::min<size_t>(head.size(), 20 << 10));
    return mightHoldCompressedAudio(head);
}

// The layout of a file of fileSize bytes, read through readAt(offset, into, bytes).
template <class ReadAt>
std::optional<PlainWav> probe(uint64_t fileSize, const ReadAt& readAt) {
    if (fileSize < 44 || fileSize > uint64_t{UINT32_MAX} + 8) return std::nullopt;
    unsigned char riff[12];
    if (!readAt(0, riff, sizeof riff)) return std::nullopt;
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return std::nullopt;
    if (uint64_t{le32(riff + 4)} + 8 != fileSize) return std::nullopt;  // cut, padded or streamed

    // Another reader claims a WAV header with this byte at 256.
    unsigned char mark = 0;
    if (fileSize > 256 && (!readAt(256, &mark, 1) || mark == 0x84)) return std::nullopt;

    PlainWav wav;
    bool haveFormat = false, haveData = false;
    for (uint64_t at = 12; at < fileSize;) {
        unsigned char header[8];
        if (fileSize - at < 8 || !readAt(at, header, sizeof header)) return std::nullopt;
        const uint64_t size = le32(header + 4);
        const uint64_t body = at + 8;
        const uint64_t next = body + size + (size & 1);
        if (next > fileSize) return std::nullopt;
        if (std::memcmp(header, "fmt ", 4) == 0) {
            if (haveFormat || (size != 16 && size != 18)) return std::nullopt;
            unsigned char f[18] = {};
            if (!readAt(body, f, static_cast<size_t>(size))) return std::nullopt;
            const int tag = le16(f), channels = le16(f + 2), bits = le16(f + 14), blockAlign = le16(f + 12);
            const uint32_t rate = le32(f + 4), byteRate = le32(f + 8);
            if (tag != 1 || bits != 16 || (channels != 1 && channels != 2) || blockAlign != 2 * channels ||
                rate < kLowestRate || rate > kHighestRate || byteRate != rate * static_cast<uint32_t>(blockAlign) ||
                (size == 18 && le16(f + 16) != 0))
                return std::nullopt;
            wav.rate = static_cast<int>(rate);
            wav.channels = channels;
            haveFormat = true;
        } else if (std::memcmp(header, "data", 4) == 0) {
            if (!haveFormat || haveData || size == 0 || size % static_cast<uint64_t>(2 * wav.channels) != 0)
                return std::nullopt;
            wav.dataOffset = body;
            wav.dataBytes = size;
            haveData = true;
        } else if (std::memcmp(header, "LIST", 4) == 0) {
            std::vector<unsigned char> list(static_cast<size_t>(size));
            if (size < 4 || !readAt(body, list.data(), list.size())) return std::nullopt;
            if (std::memcmp(list.data(), "INFO", 4) != 0 || !readInfo(list, wav)) return std::nullopt;
        } else if (!isPadding(header)) {
            return std::nullopt;
        }
        at = next;
    }
    if (!haveData || mayBeOtherThanPcm(readAt, wav)) return std::nullopt;
    return wav;
}

}  // namespace

std::optional<PlainWav> probePlainWav(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    const uintmax_t fileSize = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    const File file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::nullopt;
    return probe(fileSize, [&](uint64_t offset, void* into, size_t bytes) {
        return readFileAt(file.get(), offset, into, bytes);
    });
}

std::optional<PlainWav> probePlainWav(std::span<const unsigned char> bytes) {
    return probe(bytes.size(), [&](uint64_t offset, void* into, size_t count) {
        if (offset > bytes.size() || count > bytes.size() - offset) return false;
        std::memcpy(into, bytes.data() + offset, count);
        return true;
    });
}

}  // namespace sonmark::audio
