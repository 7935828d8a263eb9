/*
 * Reads headerless 16-bit samples through a C stream, whether the bytes come from a file, standard
 * input or memory. The open functions make the stream and tell the source whether to close it.
 * Each read fills a byte buffer, joins byte pairs into samples and carries an odd last byte over
 * to the next call. The end shows as a read that yields no whole sample, and only then are empty
 * or half-sample inputs reported.
 */
#include "raw_pcm_source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace sonmark::audio {
namespace {

class RawPcmSource final : public AudioSource {
public:
    RawPcmSource(std::string path, std::FILE* file, bool ownsFile)
        : path_(std::move(path)), file_(file), ownsFile_(ownsFile) {
        metadata_.formatName = "raw";
        metadata_.codecName = "pcm_s16le";
        metadata_.sourceChannels = 1;
    }
    ~RawPcmSource() override {
        // Standard input belongs to the process and stays open.
        if (ownsFile_) std::fclose(file_);
    }
    // A copy would close the same stream a second time.
    RawPcmSource(const RawPcmSource&) = delete;
    RawPcmSource& operator=(const RawPcmSource&) = delete;

    size_t read(std::span<int16_t> samples) override {
        if (samples.empty() || atEnd_) return 0;
        bytes_.resize(samples.size() * 2);
        // A pipe may deliver an odd number of bytes: the byte that does not
        // yet make a sample waits for the next read.
        size_t have = 0;
        // After 5 bytes, two samples went out and the fifth byte waits here; it becomes the low
        // byte of the next sample.
        if (pendingByte_) {
            bytes_[0] = *pendingByte_;
            pendingByte_.reset();
            have = 1;
        }
        while (have < bytes_.size()) {
            const size_t got = std::fread(bytes_.data() + have, 1, bytes_.size() - have, file_);
            have += got;
            if (got == 0) break;
        }
        if (std::ferror(file_)) {
            // Set before throwing, so a later read returns 0 instead of touching the failed
            // stream.
            atEnd_ = true;
            throw AudioSourceError(path_, std::string("read error: ") + std::strerror(errno));
        }
        const size_t count = have / 2;
        for (size_t k = 0; k < count; ++k) {
            const auto lo = static_cast<unsigned>(bytes_[2 * k]);
            const auto hi = static_cast<unsigned>(bytes_[2 * k + 1]);
            // Low byte first: 0x34 0x12 gives 0x1234, and 0xFE 0xFF gives 0xFFFE, which is -2.
            samples[k] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
        }
        if (have % 2 != 0) pendingByte_ = bytes_[have - 1];
        bytesSeen_ += have;
        // The buffer holds at least two bytes, so no whole sample means the stream has ended, with
        // at most the carried byte left.
        if (count == 0) {
            atEnd_ = true;
            // As for an empty file, whether a regular one or not.
            if (bytesSeen_ == 0) throw AudioSourceError(path_, "empty: there is no data to read");
            if (pendingByte_)
                throw AudioSourceError(path_, "truncated: odd number of bytes, the last one is half a sample");
        }
        return count;
    }

    // Nothing in the stream states a rate, so 0 is returned and the metadata's source rate is not
    // set either.
    int rate() const override { return 0; }
    const AudioMetadata& metadata() const override { return metadata_; }

private:
    std::string path_;
    std::FILE* file_;
    bool ownsFile_;
    bool atEnd_ = false;
    uint64_t bytesSeen_ = 0;
    std::optional<unsigned char> pendingByte_;
    std::vector<unsigned char> bytes_;
    AudioMetadata metadata_;
};

}  // namespace

std::unique_ptr<AudioSource> openRawPcmSource(std::span<const unsigned char> bytes, const std::string& name) {
    // Read mode never writes to the buffer.
    std::FILE* file = fmemopen(const_cast<unsigned char*>(bytes.data()), bytes.size(), "rb");
    if (file == nullptr) throw AudioSourceError(name, std::strerror(errno));
    return std::make_unique<RawPcmSource>(name, file, true);
}

std::unique_ptr<AudioSource> openRawPcmSource(const std::string& pathOrDash) {
    if (pathOrDash == "-") return std::make_unique<RawPcmSource>(pathOrDash, stdin, false);
    std::FILE* file = std::fopen(pathOrDash.c_str(), "rb");
    if (file == nullptr) throw AudioSourceError(pathOrDash, std::strerror(errno));
    return std::make_unique<RawPcmSource>(pathOrDash, file, true);
}

}  // namespace sonmark::audio
