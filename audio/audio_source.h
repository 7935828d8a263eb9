// Decoded audio as one stream of 16-bit mono samples at a chosen rate.
//
//     auto source = openAudioSource("song.flac", {.rate = kDefaultAnalysisRate});
//     std::vector<int16_t> block(4096);
//     while (size_t n = source->read(block)) use(block.data(), n);
//
// Any format FFmpeg's libraries read is decoded, down-mixed to mono (every
// channel weighs the same), resampled and rounded to int16. With raw set, the
// input is taken as signed 16-bit little-endian mono samples and passed on
// unchanged (no rate is assumed). The path "-" is standard input.
//
// Errors: openAudioSource and read throw AudioSourceError, whose message
// names the file and the reason. A read that throws has delivered every
// sample decoded before the fault; the source must not be read again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace sonmark::audio {

class AudioSourceError : public std::runtime_error {
public:
    AudioSourceError(std::string path, std::string reason);
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

struct AudioSourceOptions {
    int rate = 0;      // output rate in Hz; required unless raw
    bool raw = false;  // s16le mono as is, no decoding
};

struct AudioMetadata {
    std::optional<double> durationSeconds;  // as the container declares it
    std::string title;                      // empty when not tagged
    std::string artist;
    std::string formatName;  // e.g. "wav", "flac", "raw"
    std::string codecName;   // e.g. "pcm_s16le", "mp3"
    int sourceRate = 0;      // rate of the coded stream; 0 when unknown (raw)
    int sourceChannels = 0;  // 0 when unknown
};

class AudioSource {
public:
    virtual ~AudioSource() = default;

    // Fills up to samples.size() samples; returns how many were written,
    // 0 only at the end of the stream.
    virtual size_t read(std::span<int16_t> samples) = 0;

    // Rate of the samples read() delivers; 0 for raw input (unknown).
    virtual int rate() const = 0;

    virtual const AudioMetadata& metadata() const = 0;
    // Before the first read: makes the next read start at sample `sample`
    // of the stream (counted at rate()); past the end, the stream is over.
    // A source that cannot jump there reads and drops the samples before it;
    // a jump may give samples that differ a little from those decoded from
    // the start where the codec or the resampler carries state (see the
    // FFmpeg source). Throws as read does.
    virtual void seek(uint64_t sample) { dropSamples(*this, sample); }

protected:
    static void dropSamples(AudioSource& source, uint64_t count) {
        int16_t block[4096];
        while (count > 0) {
            const size_t n = source.read(std::span<int16_t>(block, std::min<uint64_t>(count, std::size(block))));
            if (n == 0) return;
            count -= n;
        }
    }
};

std::unique_ptr<AudioSource> openAudioSource(const std::string& pathOrDash,
                                             const AudioSourceOptions& options);

// The same for the bytes of a file held in memory (an upload), read in place:
// they must outlive the source. Gives what the file with these bytes gives,
// except that the format is judged by the content alone; `name` stands for
// the file in errors.
std::unique_ptr<AudioSource> openAudioSource(std::span<const unsigned char> bytes, const std::string& name,
                                             const AudioSourceOptions& options);

// Keeps the decoding libraries from printing on standard error: their
// faults reach the caller as AudioSourceError instead.
void silenceDecoderLog();

}  // namespace sonmark::audio
