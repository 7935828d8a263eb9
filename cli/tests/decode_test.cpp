// Decoding: lossless inputs give back exactly the samples written, other
// formats the expected length, rate and content, and down-mixing is the
// channel mean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>

#include "audio/audio_source.h"
#include "test_support.h"
#include "audio/wav_file.h"

namespace sonmark::cli::test {
namespace {

// Reads until read() returns 0, which ends the stream. Only the n samples delivered are appended,
// since the last block is usually part full and still holds older samples behind them.
std::vector<int16_t> decodeAll(audio::AudioSource& source) {
    std::vector<int16_t> all;
    std::vector<int16_t> block(1000);  // not a multiple of any codec frame
    while (const size_t n = source.read(block)) all.insert(all.end(), block.begin(), block.begin() + n);
    return all;
}

// Decodes a whole file with only the rate set, and checks that the source reports that rate. The
// other tests use it both for the result under test and for the reference they compare with.
std::vector<int16_t> decodeFile(const std::string& path, int rate) {
    const auto source = audio::openAudioSource(path, {.rate = rate});
    EXPECT_EQ(source->rate(), rate);
    return decodeAll(*source);
}

// Builds the left, right, left, right order of stereo PCM. The left channel sets the length, so
// right must have at least as many samples.
std::vector<int16_t> interleave(const std::vector<int16_t>& left, const std::vector<int16_t>& right) {
    std::vector<int16_t> both;
    for (size_t i = 0; i < left.size(); ++i) {
        both.push_back(left[i]);
        both.push_back(right[i]);
    }
    return both;
}

// Largest normalised cross-correlation of a and b over lags up to maxLag:
// lossy codecs keep the waveform, though not always its first samples.
double bestCorrelation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int maxLag) {
    // -1 is the lowest value a normalised correlation can take. It is also what comes back when no
    // lag finds signal in both inputs, for example when b is empty, so such a case fails the 0.9
    // threshold.
    double best = -1;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        // Leaving maxLag samples out at each end of a keeps i + lag from going negative and makes
        // each lag use the same part of a. With 24000 samples and maxLag 200, i runs from 200 to
        // 23799. The bound is written as a sum because a.size() - maxLag would wrap for a short a.
        for (size_t i = static_cast<size_t>(maxLag); i + static_cast<size_t>(maxLag) < a.size(); ++i) {
            const auto j = static_cast<size_t>(static_cast<long>(i) + lag);
            // b may be shorter than a. Pairs without a partner are left out of all three sums, so
            // the energies match the product they normalise.
            if (j >= b.size()) continue;
            ab += static_cast<double>(a[i]) * b[j];
            aa += static_cast<double>(a[i]) * a[i];
            bb += static_cast<double>(b[j]) * b[j];
        }
        // The test for zero energy avoids dividing by zero on silence. Dividing by the root of
        // both energies removes the level: a copy at half volume still scores about 1.
        if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

// The length is 24017 samples, 17 more than whole blocks of 1000, so a decoder that dropped the
// last partial block would fail here.
TEST(Decode, WavGivesExactlyTheSamplesWritten) {
    TempDir dir;
    const auto samples = makeTestSignal(8000, 8000 * 3 + 17);
    audio::writeWavFile(dir.file("mono.wav"), samples, 8000);
    audio::writeWavFile(dir.file("stereo.wav"), interleave(samples, samples), 8000, 2);
    EXPECT_EQ(decodeFile(dir.file("mono.wav"), 8000), samples);
    EXPECT_EQ(decodeFile(dir.file("stereo.wav"), 8000), samples);  // the mean of equal channels
}

// The file is already mono at the requested rate, so neither down-mixing nor resampling alters a
// sample and exact equality can be demanded.
TEST(Decode, FlacAtTheAnalysisRateIsLossless) {
    TempDir dir;
    const auto samples = makeTestSignal(8000, 8000 * 3);
    audio::writeWavFile(dir.file("in.wav"), samples, 8000);
    runFfmpeg({"-i", dir.file("in.wav"), dir.file("out.flac")});
    EXPECT_EQ(decodeFile(dir.file("out.flac"), 8000), samples);
}

TEST(Decode, DownMixIsTheRoundedChannelMean) {
    TempDir dir;
    // The pairs cover halves of both signs, which round away from zero: 1 and 0 give 0.5 and so 1,
    // -3 and 0 give -1.5 and so -2, -7 and 2 give -2.5 and so -3. Two channels at 32767 sum to
    // 65534, which shows a sum kept in 16 bits.
    const std::vector<int16_t> left = {0, 1, -1, 3, -3, 32767, -32768, 32767, 1000, -7};
    const std::vector<int16_t> right = {0, 0, 0, 0, 0, 32767, -32768, -32768, -1000, 2};
    audio::writeWavFile(dir.file("lr.wav"), interleave(left, right), 8000, 2);
    std::vector<int16_t> expected;
    for (size_t i = 0; i < left.size(); ++i)
        expected.push_back(static_cast<int16_t>(std::round((left[i] + right[i]) / 2.0)));
    EXPECT_EQ(decodeFile(dir.file("lr.wav"), 8000), expected);
}

// Covers resampling down, up and not at all from a 16 kHz file. Two seconds at 11025 Hz should
// give 22050 samples; the tolerance of 2 leaves room for rounding at the ends.
TEST(Decode, ResamplesToTheRequestedRate) {
    TempDir dir;
    audio::writeWavFile(dir.file("16k.wav"), makeTestSignal(16000, 16000 * 2), 16000);
    for (const int rate : {8000, 11025, 16000, 22050}) {
        const auto decoded = decodeFile(dir.file("16k.wav"), rate);
        EXPECT_NEAR(static_cast<double>(decoded.size()), 2.0 * rate, 2) << rate;
    }
}

TEST(Decode, CommonFormatsDecodeToTheExpectedLengthAndContent) {
    struct Case {
        const char* file;
        std::vector<std::string> encode;  // ffmpeg output options
    };
    // Opus does not code at 44.1 kHz, so that case is also resampled to 48 kHz by ffmpeg before it
    // is encoded.
    const Case cases[] = {
        {"a.flac", {}},
        {"a.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
        {"a.opus", {"-ar", "48000", "-c:a", "libopus", "-b:a", "96k"}},
        {"a.ogg", {"-c:a", "libvorbis", "-q:a", "5"}},
        {"a.m4a", {"-c:a", "aac", "-b:a", "128k"}},
    };
    TempDir dir;
    const int sourceRate = 44100;
    const auto mono = makeTestSignal(sourceRate, sourceRate * 3);
    audio::writeWavFile(dir.file("source.wav"), interleave(mono, mono), sourceRate, 2);
    // The reference goes through the same down-mix and resampling as the encoded files, so what
    // remains to differ is mainly the codec.
    const auto reference = decodeFile(dir.file("source.wav"), 8000);
    // 3 s at 8000 Hz. The length check in the loop relies on this number, so the test stops here
    // if it is wrong.
    ASSERT_EQ(reference.size(), 24000u);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Tags are written along with the audio so that reading them back is tested for each
        // container. ffmpeg applies options to the file name that follows them, so the output name
        // has to be added last.
        std::vector<std::string> args = {"-i", dir.file("source.wav"), "-metadata", "title=Test tone",
                                         "-metadata", "artist=sonmark"};
        args.insert(args.end(), c.encode.begin(), c.encode.end());
        args.push_back(dir.file(c.file));
        runFfmpeg(args);

        const auto source = audio::openAudioSource(dir.file(c.file), {.rate = 8000});
        EXPECT_EQ(source->rate(), 8000);
        EXPECT_EQ(source->metadata().sourceChannels, 2);
        EXPECT_EQ(source->metadata().title, "Test tone");
        EXPECT_EQ(source->metadata().artist, "sonmark");
        // An assertion, not an expectation, because the next line dereferences the optional.
        ASSERT_TRUE(source->metadata().durationSeconds.has_value());
        EXPECT_NEAR(*source->metadata().durationSeconds, 3.0, 0.1);
        const auto decoded = decodeAll(*source);
        // Codecs pad to whole frames; tens of milliseconds at most.
        EXPECT_NEAR(static_cast<double>(decoded.size()), 24000.0, 400.0);
        // 200 samples are 25 ms at 8000 Hz, the largest shift allowed for a codec's start delay.
        EXPECT_GT(bestCorrelation(reference, decoded, 200), 0.9);
    }
}

// Decodes each file once from the start, then seeks to several positions and demands the same
// samples as the rest of that first decode. Seek targets count samples at the output rate, which
// is why they can index whole directly.
TEST(Decode, ASeekGivesTheSamplesDecodedFromTheStart) {
    struct Case {
        const char* file;
        std::vector<std::string> encode;  // ffmpeg options, from source.wav (44.1 kHz stereo)
    };
    // Decoders and the resampler settle within the seek's lead-in (an MP3
    // frame's bit reservoir, Vorbis's overlapping windows, the filter's
    // history), and the resampler restarts on the grid: bit for bit equal.
    const Case cases[] = {
        {"mono.wav", {"-ac", "1", "-ar", "8000"}},  // a jump in the file
        {"mono.flac", {"-ac", "1", "-ar", "8000"}},  // no resampling
        {"a.flac", {}},
        {"a.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
        {"a.ogg", {"-c:a", "libvorbis", "-q:a", "5"}},
    };
    TempDir dir;
    // Six seconds become about 48000 samples at 8000 Hz, so the furthest target, 36000, still
    // leaves about 12000 to compare.
    const int sourceRate = 44100;
    const auto mono = makeTestSignal(sourceRate, sourceRate * 6);
    audio::writeWavFile(dir.file("source.wav"), interleave(mono, mono), sourceRate, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = {"-i", dir.file("source.wav")};
        args.insert(args.end(), c.encode.begin(), c.encode.end());
        args.push_back(dir.file(c.file));
        runFfmpeg(args);
        const std::vector<int16_t> whole = decodeFile(dir.file(c.file), 8000);
        // 1 lies almost at the start, with hardly anything before it to settle on. 9001
        // corresponds to position 49618.0125 at 44.1 kHz, between two source samples, so a
        // resampler restarted off its grid would give other values.
        for (const uint64_t target : {uint64_t{1}, uint64_t{9001}, uint64_t{21337}, uint64_t{36000}}) {
            SCOPED_TRACE(target);
            // A new source for each target, so that no decoder state left by an earlier seek can
            // affect the result.
            const auto source = audio::openAudioSource(dir.file(c.file), {.rate = 8000});
            source->seek(target);
            std::vector<int16_t> got = decodeAll(*source);
            // Must hold before the span is built: an iterator moved past the end of whole would be
            // undefined.
            ASSERT_LE(target, whole.size());
            const std::span<const int16_t> expected(whole.begin() + static_cast<ptrdiff_t>(target), whole.end());
            // With both ends given, std::equal also compares lengths, so a lost or extra tail
            // fails. Wrapping it in EXPECT_TRUE prints the two sizes on failure instead of long
            // lists of samples.
            EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), expected.end()))
                << got.size() << " samples against " << expected.size();
        }
    }
}

TEST(Decode, AudioTrackOfAVideoFile) {
    TempDir dir;
    audio::writeWavFile(dir.file("track.wav"), makeTestSignal(8000, 8000 * 3), 8000);
    // testsrc generates the picture, so the file has a video stream that the decoder has to pass
    // over. The sound is stored as FLAC at 8000 Hz, which keeps it exact and permits comparison
    // sample by sample.
    runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=3", "-i", dir.file("track.wav"),
               "-c:v", "mpeg4", "-c:a", "flac", dir.file("clip.mkv")});
    EXPECT_EQ(decodeFile(dir.file("clip.mkv"), 8000), decodeFile(dir.file("track.wav"), 8000));
}

// The tool probes less of a WAV file than FFmpeg would by default; MP3 data
// behind a header that says PCM must still be recognised and decoded.
TEST(Decode, Mp3DataInAWavLabelledPcmIsStillDecodedAsMp3) {
    TempDir dir;
    const int sourceRate = 44100;
    audio::writeWavFile(dir.file("source.wav"), makeTestSignal(sourceRate, sourceRate * 3), sourceRate);
    // An MP3 frame at 44.1 kHz takes 144 * bitrate / 44100 bytes, about 104 at 32k and 1044 at
    // 320k. A probe of a fixed size therefore sees ten times fewer frames at the higher rate, and
    // both extremes must be recognised.
    for (const char* bitrate : {"32k", "320k"}) {
        SCOPED_TRACE(bitrate);
        // Without an ID3v2 tag or a Xing frame the data starts directly with sound, so only the
        // MP3 frames themselves can reveal the format.
        runFfmpeg({"-i", dir.file("source.wav"), "-c:a", "libmp3lame", "-b:a", bitrate, "-id3v2_version", "0",
                   "-write_xing", "0", dir.file("a.mp3")});
        std::ifstream in(dir.file("a.mp3"), std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        const std::string mp3((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(mp3.empty());
        // A plain 44-byte header: PCM (tag 1), mono, 16 bits, 44100 Hz.
        const auto le = [](uint32_t v, int bytes) {
            // Lowest byte first, as RIFF requires: le(16, 4) gives the bytes 10 00 00 00 in hex.
            std::string out;
            for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
            return out;
        };
        const auto size = static_cast<uint32_t>(mp3.size());
        // The RIFF size leaves out its own first 8 bytes, hence 36 plus the data. The byte rate is
        // 2 * 44100 = 88200 for 2 bytes a sample. The stream is a temporary that closes at the end
        // of the statement, so the file is complete before it is opened below.
        std::ofstream(dir.file("mislabelled.wav"), std::ios::binary)
            << "RIFF" << le(36 + size, 4) << "WAVEfmt " << le(16, 4) << le(1, 2) << le(1, 2)
            << le(sourceRate, 4) << le(2 * sourceRate, 4) << le(2, 2) << le(16, 2) << "data" << le(size, 4) << mp3;

        const auto source = audio::openAudioSource(dir.file("mislabelled.wav"), {.rate = 8000});
        // Searched for instead of compared, so a decoder name such as mp3float passes too.
        EXPECT_NE(source->metadata().codecName.find("mp3"), std::string::npos) << source->metadata().codecName;
        EXPECT_GT(bestCorrelation(decodeFile(dir.file("source.wav"), 8000), decodeAll(*source), 200), 0.9);
    }
}

// An upload is decoded from memory: each input must give what the same
// bytes give as a file (named without an extension, so that both judge by
// the content): the same samples, description and error, for every path
// through the decoders (plain WAV, raw, FFmpeg) and for damaged input.
TEST(Decode, BytesInMemoryGiveWhatTheFileGives) {
    struct Outcome {
        std::vector<int16_t> samples;  // up to the error, if any
        std::string error;
        std::string format, codec;
        std::optional<double> duration;
        int sourceRate = 0, sourceChannels = 0;
        // Defaulted, so a field added later takes part in the comparison by itself.
        bool operator==(const Outcome&) const = default;
    };
    // Takes the opening as a function so that errors from opening and from reading are caught in
    // one place. The description is copied before the first read, so it and the samples read so
    // far survive a later error.
    const auto outcome = [](const std::function<std::unique_ptr<audio::AudioSource>()>& open) {
        Outcome o;
        try {
            const auto source = open();
            const audio::AudioMetadata& m = source->metadata();
            o.format = m.formatName;
            o.codec = m.codecName;
            o.duration = m.durationSeconds;
            o.sourceRate = m.sourceRate;
            o.sourceChannels = m.sourceChannels;
            std::vector<int16_t> block(1000);
            while (const size_t n = source->read(block)) o.samples.insert(o.samples.end(), block.begin(), block.begin() + n);
        } catch (const audio::AudioSourceError& e) {
            o.error = e.reason();
        }
        return o;
    };
    TempDir dir;
    const int sourceRate = 44100;
    const auto mono = makeTestSignal(sourceRate, sourceRate * 4);
    audio::writeWavFile(dir.file("stereo.wav"), interleave(mono, mono), sourceRate, 2);
    audio::writeWavFile(dir.file("mono.wav"), makeTestSignal(8000, 8000 * 4), 8000);
    std::map<std::string, std::string> encoded;
    for (const auto& [name, codec] : {std::pair{"flac", "flac"}, {"mp3", "libmp3lame"}, {"ogg", "libvorbis"},
                                      {"opus", "libopus"}, {"m4a", "aac"}}) {
        const std::string path = dir.file(std::string("a.") + name);
        runFfmpeg({"-i", dir.file("stereo.wav"), "-c:a", codec, path});
        encoded[name] = readBytes(path);
    }
    const std::string wav = readBytes(dir.file("stereo.wav"));
    // Cutting 44 bytes off the WAV leaves bare samples for the raw cases; 1001 bytes are 500 whole
    // samples and a stray byte. The shortened files still announce their full length, and must end
    // in an error instead of passing for shorter audio.
    const struct {
        const char* name;
        std::string bytes;
        bool fails = false;
        bool raw = false;
    } cases[] = {
        {"plain mono WAV at the rate", readBytes(dir.file("mono.wav"))},
        {"plain stereo WAV, resampled", wav},
        {"FLAC", encoded["flac"]},
        {"MP3", encoded["mp3"]},
        {"Ogg Vorbis", encoded["ogg"]},
        {"Opus", encoded["opus"]},
        {"M4A", encoded["m4a"]},
        {"raw samples", wav.substr(44), false, true},
        {"raw samples, odd length", wav.substr(44, 1001), true, true},
        {"WAV cut short", wav.substr(0, wav.size() / 2), true},
        {"WAV header only", wav.substr(0, 44), true},
        {"Ogg cut short", encoded["ogg"].substr(0, encoded["ogg"].size() / 2), true},
        {"Ogg headers only", encoded["ogg"].substr(0, 200), true},
        {"M4A cut short", encoded["m4a"].substr(0, encoded["m4a"].size() / 2), true},
        {"text", "Just some text.\nNot audio at all.\n", true},
        {"empty", "", true},
    };
    audio::silenceDecoderLog();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("input");
        writeBytes(path, c.bytes);
        const audio::AudioSourceOptions options{.rate = 8000, .raw = c.raw};
        const Outcome fromFile = outcome([&] { return audio::openAudioSource(path, options); });
        // The span owns nothing. c.bytes outlives the source, which is destroyed before outcome
        // returns.
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
        const Outcome fromMemory = outcome([&] {
            return audio::openAudioSource(std::span<const unsigned char>(bytes, c.bytes.size()), "input", options);
        });
        // Checks the file against the table first; otherwise two sources that failed alike on good
        // input would pass. The error and the sample count are then compared separately to make a
        // mismatch readable, before the last line compares everything.
        EXPECT_EQ(!fromFile.error.empty(), c.fails) << fromFile.error;
        EXPECT_EQ(fromMemory.error, fromFile.error);
        EXPECT_EQ(fromMemory.samples.size(), fromFile.samples.size());
        EXPECT_TRUE(fromMemory == fromFile);
    }
}

}  // namespace
}  // namespace sonmark::cli::test
