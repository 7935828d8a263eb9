#include "plain_wav_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "resample_module.h"

namespace sonmark::audio {
namespace {

class PlainWavSource final : public AudioSource {
public:
    // From the file at path, or from `memory` (the file's bytes) when given.
    PlainWavSource(std::string path, std::optional<std::span<const unsigned char>> memory, const PlainWav& wav,
                   int rate)
        : path_(std::move(path)), rate_(rate), channels_(wav.channels), left_(wav.dataBytes) {
        metadata_.formatName = "wav";
        metadata_.codecName = "pcm_s16le";
        metadata_.sourceRate = wav.rate;
        metadata_.sourceChannels = wav.channels;
        metadata_.title = wav.title;
        metadata_.artist = wav.artist;
        // As FFmpeg computes it: the frame count in a time base of 1/rate.
        metadata_.durationSeconds =
            static_cast<double>(wav.dataBytes / static_cast<uint64_t>(2 * wav.channels)) * (1.0 / wav.rate);
        // Mono at the output rate: the resampler would give back every
        // sample as it is (s16 to float and back is exact, nothing to mix).
        if (wav.channels != 1 || wav.rate != rate) {
            try {
                converter_ = resampleModule().makeMonoConverter(wav.rate, wav.channels, rate);
            } catch (const std::exception& e) {
                throw AudioSourceError(path_, e.what());
            }
        }
        if (memory) {
            memory_ = memory->subspan(static_cast<size_t>(wav.dataOffset), static_cast<size_t>(wav.dataBytes));
            return;
        }
        file_ = std::fopen(path_.c_str(), "rb");
        if (file_ == nullptr) throw AudioSourceError(path_, std::strerror(errno));
        if (std::fseek(file_, static_cast<long>(wav.dataOffset), SEEK_SET) != 0) {
            std::fclose(file_);
            throw AudioSourceError(path_, std::string("cannot seek to the samples: ") + std::strerror(errno));
        }
    }
    ~PlainWavSource() override {
        if (file_ != nullptr) std::fclose(file_);
    }
    PlainWavSource(const PlainWavSource&) = delete;
    PlainWavSource& operator=(const PlainWavSource&) = delete;

    size_t read(std::span<int16_t> samples) override {
        size_t written = 0;
        while (written < samples.size()) {
            if (pendingPos_ == pending_.size()) {
                pending_.clear();
                pendingPos_ = 0;
                try {
                    if (!readPacket()) break;
                } catch (const AudioSourceError& e) {
                    // Thrown once the samples before the fault are read.
                    failure_.emplace(e);
                    break;
                }
                continue;
            }
            const size_t n = std::min(samples.size() - written, pending_.size() - pendingPos_);
            std::copy_n(pending_.begin() + static_cast<ptrdiff_t>(pendingPos_), n,
                        samples.begin() + static_cast<ptrdiff_t>(written));
            pendingPos_ += n;
            written += n;
        }
        if (written == 0 && failure_) {
            const AudioSourceError error = *failure_;
            failure_.reset();
            throw error;
        }
        return written;
    }

    int rate() const override { return rate_; }
    const AudioMetadata& metadata() const override { return metadata_; }

    // Mono at the output rate is a jump in the file; a resampled file is
    // read from its start, as its filter's state needs.
    void seek(uint64_t sample) override {
        if (converter_ || !pending_.empty()) return dropSamples(*this, sample);
        const uint64_t bytes = std::min(left_, sample * 2);
        if (file_ != nullptr && std::fseek(file_, static_cast<long>(bytes), SEEK_CUR) != 0)
            throw AudioSourceError(path_, std::string("cannot seek in the samples: ") + std::strerror(errno));
        // From memory, the next packet starts where left_ says.
        left_ -= bytes;
    }

private:
    // One decoder packet's samples into pending_; false at the end.
    bool readPacket() {
        if (left_ == 0) {
            if (converter_ && !drained_) {
                drained_ = true;
                convert([&] { converter_->drain(pending_); });
                return !pending_.empty();
            }
            return false;
        }
        const auto bytes = static_cast<size_t>(std::min(left_, kWavPacketBytes));
        const unsigned char* packet = nullptr;
        if (memory_) {
            packet = memory_->data() + (memory_->size() - left_);
        } else {
            bytes_.resize(bytes);
            if (std::fread(bytes_.data(), 1, bytes, file_) != bytes) {
                left_ = 0;
                drained_ = true;
                throw AudioSourceError(path_, std::string("read error: ") +
                                                  (std::ferror(file_) ? std::strerror(errno) : "the file got shorter"));
            }
            packet = bytes_.data();
        }
        left_ -= bytes;
        frames_.resize(bytes / 2);
        for (size_t k = 0; k < frames_.size(); ++k)
            frames_[k] = static_cast<int16_t>(static_cast<uint16_t>(packet[2 * k] | packet[2 * k + 1] << 8));
        if (!converter_) {
            pending_.swap(frames_);
        } else {
            convert([&] { converter_->convert(frames_, pending_); });
        }
        return true;
    }

    template <class Step>
    void convert(const Step& step) {
        try {
            step();
        } catch (const std::runtime_error& e) {
            left_ = 0;
            drained_ = true;
            throw AudioSourceError(path_, e.what());
        }
    }

    std::string path_;
    int rate_;
    int channels_;
    uint64_t left_;  // data bytes not yet read
    std::FILE* file_ = nullptr;
    std::optional<std::span<const unsigned char>> memory_;  // the samples' bytes, when read from memory
    std::unique_ptr<MonoConverter> converter_;  // none: mono at the output rate
    bool drained_ = false;
    std::vector<unsigned char> bytes_;
    std::vector<int16_t> frames_;
    std::vector<int16_t> pending_;
    size_t pendingPos_ = 0;
    std::optional<AudioSourceError> failure_;
    AudioMetadata metadata_;
};

}  // namespace

std::unique_ptr<AudioSource> openPlainWavSource(const std::string& path, const PlainWav& wav, int rate) {
    return std::make_unique<PlainWavSource>(path, std::nullopt, wav, rate);
}

std::unique_ptr<AudioSource> openPlainWavSource(std::span<const unsigned char> bytes, const std::string& name,
                                                const PlainWav& wav, int rate) {
    return std::make_unique<PlainWavSource>(name, bytes, wav, rate);
}

}  // namespace sonmark::audio
