// WAV files read without FFmpeg's decoders must give what FFmpeg gives:
// the same samples at every output rate and the same description, and every
// file outside the plain subset must go to FFmpeg.
#include <gtest/gtest.h>

#include <fstream>

#include "audio/audio_source.h"
#include "audio/ffmpeg_module.h"
#include "audio/plain_wav.h"
#include "index/tests/synthetic_audio.h"
#include "index/tests/temp_dir.h"

namespace sonmark::audio {
namespace {

// Writes the low byte first, as RIFF fields need: le(8000, 2) gives 40 1F, since 8000 is 0x1F40.
std::string le(uint32_t value, int bytes) {
    std::string out;
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>(value >> (8 * k) & 0xFF));
    return out;
}

// The size field holds the body's length without the pad byte. A body of "xyz" is stored with size
// 3 but takes 12 bytes: 4 for the id, 4 for the size, 3 for the body and a NUL that keeps the next
// chunk on an even offset.
std::string chunk(const std::string& id, const std::string& body) {
    return id + le(static_cast<uint32_t>(body.size()), 4) + body + (body.size() % 2 ? std::string(1, '\0') : "");
}

// Builds the 16-byte form of the chunk, with the dependent fields worked out from the others:
// stereo 16-bit at 44100 gives a block align of 4 and a byte rate of 176400. The defaults make
// plain PCM; the refused cases change the bits, the tag or the channel count.
std::string fmt(int channels, int rate, int bits = 16, int tag = 1) {
    const int align = channels * bits / 8;
    return chunk("fmt ", le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * align, 4) + le(align, 2) + le(bits, 2));
}

// Negative samples keep their two's complement bits: -5 becomes 0xFFFB and is stored as FB FF.
std::string data(const std::vector<int16_t>& samples) {
    std::string body;
    for (const int16_t s : samples) body += le(static_cast<uint16_t>(s), 2);
    return chunk("data", body);
}

// The size counts "WAVE" and the chunks but not the first 8 bytes, so it matches the string's
// length exactly. The cases that cut the result or append to it rely on this to make the size
// wrong.
std::string riff(const std::string& chunks) { return "RIFF" + le(static_cast<uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks; }

// The length comes from a alone, so b must hold at least as many samples. This is why the case
// that pairs everyValue() with music asks for 8.192 seconds at 8000 Hz, which is 65536 samples.
std::vector<int16_t> interleave(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    std::vector<int16_t> out;
    for (size_t i = 0; i < a.size(); ++i) out.insert(out.end(), {a[i], b[i]});
    return out;
}

// The counter is an int because an int16_t could not pass 32767 to end the loop.
std::vector<int16_t> everyValue() {
    std::vector<int16_t> out;
    for (int v = -32768; v <= 32767; ++v) out.push_back(static_cast<int16_t>(v));
    return out;
}

// A read of 0 samples marks the end. After a short read only the first n samples are new; the rest
// of the block is left from earlier reads and must not be appended.
std::vector<int16_t> readAll(AudioSource& source) {
    std::vector<int16_t> out, block(3000);  // not a multiple of a packet
    while (const size_t n = source.read(block)) out.insert(out.end(), block.begin(), block.begin() + static_cast<long>(n));
    return out;
}

// Writes each case to disk and checks the probe's verdict first. For files judged plain, it then
// reads the same file both ways and compares samples and metadata, with FFmpeg's result as the
// expected value, so no reference data is stored here.
TEST(PlainWav, GivesWhatFfmpegGivesAndLeavesEveryOtherFileToIt) {
    using index::testing::syntheticMusic;
    const auto music = [](uint32_t seed, double seconds, int rate) { return syntheticMusic(seed, seconds, rate); };
    // INAM occurs twice with different values, so both readers must also agree on which title
    // counts.
    const std::string info = chunk("LIST", "INFO" + chunk("ISFT", "Lavf59") + chunk("INAM", "Old title") +
                                               chunk("IART", "Band; Other band") + chunk("INAM", "Title"));
    // An odd value whose pad byte is not NUL: FFmpeg reads the pad too.
    const std::string oddPad = chunk("LIST", "INFO" + std::string("INAM") + le(3, 4) + "abcx");
    // Four frames of 1024 bytes, each the 4-byte sync followed by 1020 bytes of filler, so the
    // syncs stand at an even distance.
    std::string dtsFrames;
    for (int k = 0; k < 4; ++k) dtsFrames += "\x7F\xFE\x80\x01" + std::string(1020, '\2');
    // The sync starts at byte 1000, a multiple of the 4-byte stereo frame, and the total of 2000
    // bytes is a whole number of frames. The burst is thus not hidden by a misaligned or uneven
    // data chunk.
    std::string withSpdif = std::string(1000, '\1') + "\x72\xF8\x1F\x4E" + std::string(996, '\1');
    const struct {
        std::string name;
        // The complete file; a std::string can carry the NUL bytes that le() and the padding put
        // in.
        std::string bytes;
        int rate;     // asked for
        // Expected verdict of probePlainWav(); when false, the case ends after that check.
        bool plain;   // read without FFmpeg's decoders
    } cases[] = {
        {"every value, mono at the rate", riff(fmt(1, 8000) + data(everyValue())), 8000, true},
        {"every value, mono upsampled", riff(fmt(1, 8000) + data(everyValue())), 11025, true},
        {"mono 11025 to 8000", riff(fmt(1, 11025) + data(music(1, 7, 11025))), 8000, true},
        {"stereo 44100 to 8000", riff(fmt(2, 44100) + data(interleave(music(2, 6, 44100), music(3, 6, 44100)))), 8000, true},
        {"stereo 48000 to 16000", riff(fmt(2, 48000) + data(interleave(music(4, 3, 48000), music(5, 3, 48000)))), 16000, true},
        {"stereo at the rate: mixed only", riff(fmt(2, 8000) + data(interleave(everyValue(), music(6, 8.192, 8000)))), 8000, true},
        {"odd length, mono 22050", riff(fmt(1, 22050) + data(music(7, 0.5599, 22050))), 8000, true},
        {"one sample", riff(fmt(1, 8000) + data({1234})), 8000, true},
        {"three samples, downsampled", riff(fmt(1, 44100) + data({1234, -5, 77})), 8000, true},
        {"tags before the data", riff(fmt(2, 44100) + info + data(interleave(music(8, 2, 44100), music(9, 2, 44100)))), 8000, true},
        {"tags after the data, odd pad", riff(fmt(1, 16000) + chunk("JUNK", "xyz") + data(music(10, 2, 16000)) + oddPad), 8000, true},
        {"a rate too low to be audio", riff(fmt(1, 1000) + data(music(17, 2, 1000))), 8000, false},
        {"8-bit", riff(fmt(1, 8000, 8) + chunk("data", std::string(4000, '\x80'))), 8000, false},
        {"24-bit", riff(fmt(1, 8000, 24) + chunk("data", std::string(6000, '\1'))), 8000, false},
        {"extensible header", riff(fmt(1, 8000, 16, 0xFFFE) + data(music(11, 1, 8000))), 8000, false},
        {"three channels", riff(fmt(3, 8000) + data(music(12, 0.75, 8000))), 8000, false},
        {"a fact chunk", riff(fmt(1, 8000) + chunk("fact", le(8000, 4)) + data(music(13, 1, 8000))), 8000, false},
        {"an ID3 chunk", riff(fmt(1, 8000) + data(music(14, 1, 8000)) + chunk("id3 ", "ID3")), 8000, false},
        {"cut short", riff(fmt(1, 8000) + data(music(15, 1, 8000))).substr(0, 9000), 8000, false},
        {"bytes after the RIFF", riff(fmt(1, 8000) + data(music(16, 1, 8000))) + "tail", 8000, false},
        {"an S/PDIF burst", riff(fmt(2, 48000) + chunk("data", withSpdif)), 8000, false},
        // Compressed audio labelled PCM, as FFmpeg's probes would find it.
        {"MP3 frame after leading zeros", riff(fmt(1, 44100) + chunk("data", std::string(40, '\0') + "\xFF\xFB\x90\x64" + std::string(3956, '\1'))), 8000, false},
        {"ADTS frame at the start", riff(fmt(1, 44100) + chunk("data", "\xFF\xF1\x50\x80" + std::string(3996, '\1'))), 8000, false},
        {"AC-3 frame at the start", riff(fmt(1, 44100) + chunk("data", "\x0B\x77\x12\x34" + std::string(3996, '\1'))), 8000, false},
        {"LOAS frame at the start", riff(fmt(1, 44100) + chunk("data", "\x56\xE2\x00\x10" + std::string(3996, '\1'))), 8000, false},
        {"an ID3 tag at the start", riff(fmt(1, 44100) + chunk("data", "ID3\x04" + std::string(3996, '\1'))), 8000, false},
        {"four DTS frames", riff(fmt(1, 44100) + chunk("data", std::string(5000, '\1') + dtsFrames)), 8000, false},
        {"a TrueHD sync", riff(fmt(1, 44100) + chunk("data", std::string(3000, '\1') + "\xF8\x72\x6F\xBA" + std::string(996, '\1'))), 8000, false},
        {"half a frame of data", riff(fmt(2, 8000) + chunk("data", std::string(4002, '\1'))), 8000, false},
    };
    index::testing::TempDir dir;
    silenceDecoderLog();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("case.wav");
        // The temporary stream is closed at the end of the statement, so the bytes are on file
        // before the probe opens it. Opening also truncates, so nothing of a longer previous case
        // remains under the shared name.
        std::ofstream(path, std::ios::binary) << c.bytes;
        EXPECT_EQ(probePlainWav(path).has_value(), c.plain);
        if (!c.plain) continue;
        // This goes through the general entry point, which picks the reader, while the next line
        // asks the FFmpeg module directly.
        const auto plain = openAudioSource(path, {.rate = c.rate});
        const auto decoded = ffmpegModule().openSource(path, c.rate);
        const std::vector<int16_t> expected = readAll(*decoded);
        // Exact equality, with no tolerance: a different rounding, a shifted start or a missing
        // resampler tail fails the case.
        EXPECT_EQ(readAll(*plain), expected);
        const AudioMetadata &a = plain->metadata(), &b = decoded->metadata();
        // The duration too must be the identical floating-point value, so both readers have to
        // arrive at it with the same precision.
        EXPECT_EQ(a.durationSeconds, b.durationSeconds);
        EXPECT_EQ(a.title, b.title);
        EXPECT_EQ(a.artist, b.artist);
        EXPECT_EQ(a.formatName, b.formatName);
        EXPECT_EQ(a.codecName, b.codecName);
        // These describe the file and not the output, so they are compared even where resampling
        // or mixing changed the samples.
        EXPECT_EQ(a.sourceRate, b.sourceRate);
        EXPECT_EQ(a.sourceChannels, b.sourceChannels);
    }
}

}  // namespace
}  // namespace sonmark::audio
