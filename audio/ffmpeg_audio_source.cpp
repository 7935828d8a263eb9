#include "ffmpeg_audio_source.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "input_bytes.h"
#include "ogg_ending.h"
#include "open_failure.h"
#include "sample_conversion.h"
#include "wav_layout.h"

namespace sonmark::audio {
namespace {

// Containers declare durations that differ from the decoded length by codec
// priming and padding, a few codec frames at most. A shortfall beyond this
// means the data stops before the container says it should.
constexpr double kTruncationToleranceSeconds = 0.25;

// Sample rates of real audio. Below, resampling to the analysis rate turns
// each byte into thousands of samples (a 2 MB file at 1 Hz into hours).
constexpr int kLowestSourceRate = 4000;
constexpr int kHighestSourceRate = 1536000;

// No codec needs less than a byte for a second of audio (silence in FLAC
// takes some 100 bytes a second): a header that declares more describes
// bytes that are not there.
constexpr double kMostSecondsPerByte = 1.0;

// A WAV file's bytes after its samples (tags) that a pipe is read on for,
// to see that it holds all that its header declares.
constexpr uint64_t kMostTrailingBytesChecked = uint64_t{1} << 24;

constexpr int kIoBufferBytes = 1 << 15;

// A seek starts decoding this long before its target (see seek()).
constexpr double kSeekLeadInSeconds = 0.25;

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// FFmpeg reads the input through these, so the input is read exactly once.
int readInput(void* opaque, uint8_t* buffer, int size) {
    const int got = static_cast<InputBytes*>(opaque)->read(buffer, size);
    return got == 0 ? AVERROR_EOF : got < 0 ? AVERROR(-got) : got;
}

int64_t seekInput(void* opaque, int64_t offset, int whence) {
    auto* input = static_cast<InputBytes*>(opaque);
    if (whence == AVSEEK_SIZE) return input->size() ? static_cast<int64_t>(*input->size()) : AVERROR(ENOSYS);
    const int64_t to = input->seek(offset, whence & ~AVSEEK_FORCE);
    return to < 0 ? AVERROR(EIO) : to;
}

std::string rateProblem(int rate) {
    if (rate >= kLowestSourceRate && rate <= kHighestSourceRate) return {};
    return "implausible sample rate of " + std::to_string(rate) + " Hz, refused (audio is read at " +
           std::to_string(kLowestSourceRate) + " to " + std::to_string(kHighestSourceRate) + " Hz)";
}

struct IoFreer {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ResamplerFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// What a resampler was built for; a decoder may change it mid-stream.
struct InputShape {
    int rate = 0;
    int format = -1;
    AVChannelLayout layout{};

    InputShape() = default;
    explicit InputShape(const AVFrame& frame) : rate(frame.sample_rate), format(frame.format) {
        av_channel_layout_copy(&layout, &frame.ch_layout);
    }
    InputShape(const InputShape&) = delete;
    InputShape& operator=(InputShape&& other) noexcept {
        std::swap(rate, other.rate);
        std::swap(format, other.format);
        std::swap(layout, other.layout);
        return *this;
    }
    ~InputShape() { av_channel_layout_uninit(&layout); }

    bool matches(const AVFrame& frame) const {
        return rate == frame.sample_rate && format == frame.format &&
               av_channel_layout_compare(&layout, &frame.ch_layout) == 0;
    }
};

class FfmpegAudioSource final : public AudioSource {
public:
    // url: what FFmpeg's probes may judge by besides the content (a file's
    // name and its extension); none for bytes in memory.
    FfmpegAudioSource(std::string path, std::string url, std::unique_ptr<InputBytes> input, int rate)
        : path_(std::move(path)), url_(std::move(url)), rate_(rate), input_(std::move(input)) {
        open();
    }

    size_t read(std::span<int16_t> samples) override {
        size_t written = 0;
        while (written < samples.size()) {
            if (pendingPos_ == pending_.size()) {
                pending_.clear();
                pendingPos_ = 0;
                if (!decodeMore()) break;
                continue;
            }
            const size_t n = std::min(samples.size() - written, pending_.size() - pendingPos_);
            std::copy_n(pending_.begin() + static_cast<ptrdiff_t>(pendingPos_), n,
                        samples.begin() + static_cast<ptrdiff_t>(written));
            pendingPos_ += n;
            written += n;
            delivered_ += n;
        }
        if (written == 0 && failure_) {
            AudioSourceError error = *failure_;
            failure_.reset();
            throw error;
        }
        return written;
    }

    int rate() const override { return rate_; }
    const AudioMetadata& metadata() const override { return metadata_; }

    // A jump to a keyframe before the target, less a lead-in in which the
    // decoder (an MP3 frame's bit reservoir, Vorbis's overlapping windows)
    // and a new resampler settle; then the frames' timestamps say which
    // samples to drop. The new resampler starts on an input sample where
    // the output grid meets the input's, so its samples fall where decoding
    // from the start puts them; they differ a little where the codec's state
    // or the resampler's filter history does.
    void seek(uint64_t sample) override {
        if (delivered_ != 0 || !pending_.empty() || finished_ || !input_->seekable() ||
            sample < static_cast<uint64_t>(kSeekLeadInSeconds * rate_))
            return dropSamples(*this, sample);
        const AVStream* stream = format_->streams[streamIndex_];
        const int64_t origin = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        const double from = static_cast<double>(sample) / rate_ - kSeekLeadInSeconds;
        const int64_t at = origin + av_rescale_q(std::llround(from * AV_TIME_BASE), AV_TIME_BASE_Q, stream->time_base);
        if (av_seek_frame(format_.get(), streamIndex_, at, AVSEEK_FLAG_BACKWARD) < 0) {
            // Back to the start, where nothing was read yet.
            if (av_seek_frame(format_.get(), streamIndex_, origin, AVSEEK_FLAG_BACKWARD) < 0)
                fail("cannot seek back to the start");
            avcodec_flush_buffers(codec_.get());
            return dropSamples(*this, sample);
        }
        avcodec_flush_buffers(codec_.get());
        resampler_.reset();
        frameStart_.reset();
        seekOrigin_ = origin;
        seeking_ = true;
        // Decode up to the frame holding the target, dropping what comes before it.
        int64_t position = 0;  // of pending_'s first sample
        bool placed = false;
        while (true) {
            pending_.clear();
            if (!decodeMore()) break;
            if (!placed) {
                position = *frameStart_;
                placed = true;
            }
            if (position + static_cast<int64_t>(pending_.size()) > static_cast<int64_t>(sample)) break;
            position += static_cast<int64_t>(pending_.size());
        }
        if (placed && position > static_cast<int64_t>(sample)) fail("the seek went past its target");
        pendingPos_ = placed && !pending_.empty() ? static_cast<size_t>(static_cast<int64_t>(sample) - position) : 0;
        delivered_ = static_cast<uint64_t>(std::max<int64_t>(position, 0)) + pendingPos_;
    }

private:
    [[noreturn]] void fail(const std::string& reason) const { throw AudioSourceError(path_, reason); }

    void open() {
        auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
        if (buffer == nullptr) throw std::bad_alloc();
        io_.reset(avio_alloc_context(buffer, kIoBufferBytes, 0, input_.get(), readInput, nullptr,
                                     input_->seekable() ? seekInput : nullptr));
        if (!io_) {
            av_free(buffer);
            throw std::bad_alloc();
        }
        // The format is probed first so that a failure to open can name it.
        const AVInputFormat* probed = nullptr;
        const int score = av_probe_input_buffer2(io_.get(), &probed, url_.c_str(), nullptr, 0, 0);
        if (score < 0 || probed == nullptr)
            fail(input_->bytesRead() == 0 ? "empty: there is no data to read"
                                          : "not a media format FFmpeg knows, or damaged");
        opened_ = {.format = probed->name,
                   .probeScore = score,
                   .seekable = input_->seekable(),
                   .inputBytes = input_->bytesRead()};
        AVFormatContext* format = avformat_alloc_context();
        if (format == nullptr) throw std::bad_alloc();
        format->pb = io_.get();
        // On failure avformat_open_input frees the context (not the I/O).
        if (const int r = avformat_open_input(&format, url_.c_str(), probed, nullptr); r < 0)
            fail(openFailure(withInputBytes(), r, errorText(r)));
        format_.reset(format);
        // A WAV header declares its stream, yet FFmpeg passes the PCM data
        // through every format's probe (in case it is compressed audio
        // labelled as PCM) until probesize bytes, 5 MB by default: more work
        // than decoding a short clip. 16 KiB, a dozen frames of any MP3, still
        // makes that check.
        if (std::string_view(format_->iformat->name) == "wav")
            format_->probesize = std::min<int64_t>(format_->probesize, int64_t{1} << 14);
        if (const int r = avformat_find_stream_info(format_.get(), nullptr); r < 0)
            fail(streamInfoFailure(withInputBytes(), r, errorText(r)));

        const int index = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (index < 0) fail("not audio: the file has no audio stream");
        const AVCodecID codecId = format_->streams[index]->codecpar->codec_id;
        const AVCodec* decoder = avcodec_find_decoder(codecId);
        if (decoder == nullptr) fail(std::string("no decoder for the audio codec ") + avcodec_get_name(codecId));
        streamIndex_ = index;
        for (unsigned k = 0; k < format_->nb_streams; ++k)
            if (static_cast<int>(k) != index) format_->streams[k]->discard = AVDISCARD_ALL;
        const AVStream* stream = format_->streams[index];
        if (const int rate = stream->codecpar->sample_rate; rate != 0)
            if (const std::string problem = rateProblem(rate); !problem.empty()) fail(problem);

        codec_.reset(avcodec_alloc_context3(decoder));
        if (!codec_) throw std::bad_alloc();
        if (const int r = avcodec_parameters_to_context(codec_.get(), stream->codecpar); r < 0)
            fail("cannot set up the decoder: " + errorText(r));
        codec_->pkt_timebase = stream->time_base;
        if (const int r = avcodec_open2(codec_.get(), decoder, nullptr); r < 0)
            fail(std::string("cannot open the ") + decoder->name + " decoder: " + errorText(r));

        packet_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!packet_ || !frame_) throw std::bad_alloc();
        readMetadata(*stream, *decoder);
        checkDeclaredDuration();
    }

    // What a failure to open reports: the bytes the input holds, as far as known.
    const OpenedInput& withInputBytes() {
        opened_.inputBytes = input_->size().value_or(input_->bytesRead());
        return opened_;
    }

    void checkDeclaredDuration() const {
        const std::optional<uint64_t> bytes = input_->size();
        if (!metadata_.durationSeconds || !bytes) return;
        const double declared = *metadata_.durationSeconds;
        if (declared <= static_cast<double>(*bytes) * kMostSecondsPerByte) return;
        char text[160];
        std::snprintf(text, sizeof text, "implausible header, refused: it declares %.0f s of audio in %llu bytes",
                      declared, static_cast<unsigned long long>(*bytes));
        fail(text);
    }

    // What the container cannot tell: a WAV file or an Ogg page cut short.
    std::optional<std::string> containerShortfall() {
        if (metadata_.formatName == "ogg") return oggCutShort(input_->tail());
        if (metadata_.formatName != "wav") return std::nullopt;
        const std::optional<WavLayout> layout = readWavLayout(input_->head());
        if (!layout) return std::nullopt;
        const std::optional<bool> holds =
            input_->holds(std::max(layout->riffEnd, layout->dataEnd), kMostTrailingBytesChecked);
        if (!holds || *holds) return std::nullopt;
        return wavShortfall(*layout, input_->size().value_or(input_->bytesRead()));
    }

    void readMetadata(const AVStream& stream, const AVCodec& decoder) {
        metadata_.formatName = format_->iformat->name;
        metadata_.codecName = decoder.name;
        metadata_.sourceRate = stream.codecpar->sample_rate;
        metadata_.sourceChannels = stream.codecpar->ch_layout.nb_channels;
        const auto tag = [&](const char* key) -> std::string {
            for (const AVDictionary* dict : {format_->metadata, stream.metadata})
                if (const AVDictionaryEntry* e = av_dict_get(dict, key, nullptr, 0)) return e->value;
            return {};
        };
        metadata_.title = tag("title");
        metadata_.artist = tag("artist");
        // A duration guessed from the bit rate is no declaration.
        if (format_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
            if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
                metadata_.durationSeconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
            else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
                metadata_.durationSeconds = static_cast<double>(format_->duration) / AV_TIME_BASE;
        }
    }

    // Decodes until some samples are pending or the stream has ended;
    // returns false at the end (after a fault too, which it records).
    bool decodeMore() {
        while (pending_.empty()) {
            if (finished_) return false;
            const int received = avcodec_receive_frame(codec_.get(), frame_.get());
            if (received == 0) {
                convert(*frame_);
                av_frame_unref(frame_.get());
                continue;
            }
            if (received == AVERROR_EOF) {
                drainResampler();
                finish({});
                continue;
            }
            if (received != AVERROR(EAGAIN)) {
                noteBadPacket(received);
                continue;
            }
            const int r = av_read_frame(format_.get(), packet_.get());
            if (r == AVERROR_EOF) {
                avcodec_send_packet(codec_.get(), nullptr);  // drain the decoder
                continue;
            }
            if (r < 0) {
                finish(readFailure(opened_, errorText(r)));
                continue;
            }
            if (packet_->stream_index == streamIndex_) {
                lastPacketEnd_ = packet_->pos >= 0 ? packet_->pos + packet_->size : -1;
                const int sent = avcodec_send_packet(codec_.get(), packet_.get());
                if (sent < 0 && sent != AVERROR(EAGAIN)) noteBadPacket(sent);
            }
            av_packet_unref(packet_.get());
        }
        return true;
    }

    double decodedSeconds() const {
        return static_cast<double>(delivered_ + pending_.size()) / static_cast<double>(rate_);
    }

    // Like FFmpeg's own tools, decoding goes on past a packet that does not
    // decode, so one damaged spot costs a few milliseconds, not the rest of
    // the file; the file is still reported as failed at its end. A fault in
    // a packet that reaches the end of the input is a packet cut short.
    void noteBadPacket(int code) {
        if (badPackets_++ > 0) return;
        firstBadPacket_ = errorText(code);
        firstBadPacketSeconds_ = decodedSeconds();
        const int64_t inputBytes = format_->pb != nullptr ? avio_size(format_->pb) : -1;
        firstBadPacketAtEnd_ = lastPacketEnd_ >= 0 && inputBytes > 0 && lastPacketEnd_ >= inputBytes;
    }

    // Ends the stream. A fault, or a stream shorter than its container
    // declares, is kept to be thrown once the samples before it are read.
    void finish(const std::string& fatal) {
        finished_ = true;
        const double decoded = decodedSeconds();
        char text[256];
        std::string reason;
        if (!fatal.empty()) {
            std::snprintf(text, sizeof text, " (at %.3f s)", decoded);
            reason = fatal + text;
        } else if (badPackets_ > 0 && !firstBadPacketAtEnd_) {
            std::snprintf(text, sizeof text, "corrupt data: %llu packet(s) did not decode, the first at %.3f s (%s)",
                          static_cast<unsigned long long>(badPackets_), firstBadPacketSeconds_,
                          firstBadPacket_.c_str());
            reason = text;
        } else if (metadata_.durationSeconds &&
                   decoded < *metadata_.durationSeconds - kTruncationToleranceSeconds) {
            // Ogg declares its length in its last page, which a cut file
            // also has: audio missing there was lost inside the file (FFmpeg
            // skips a page that fails its checksum).
            std::snprintf(text, sizeof text,
                          metadata_.formatName == "ogg"
                              ? "damaged: %.3f s of the %.3f s declared decode, Ogg pages inside the file are lost"
                              : "truncated: the data ends at %.3f s of the %.3f s declared",
                          decoded, *metadata_.durationSeconds);
            reason = text;
        } else if (badPackets_ > 0) {
            std::snprintf(text, sizeof text, "truncated: the last packet is cut short at %.3f s (%s)",
                          firstBadPacketSeconds_, firstBadPacket_.c_str());
            reason = text;
        } else if (const std::optional<std::string> shortfall = containerShortfall()) {
            reason = *shortfall;
        }
        if (!reason.empty()) failure_.emplace(path_, reason);
    }

    void convert(const AVFrame& frame) {
        int skip = 0;  // input samples dropped so that a resampler started after a seek keeps the grid
        if (!resampler_ && seeking_) {
            const int64_t pts = frame.best_effort_timestamp;
            if (pts == AV_NOPTS_VALUE) fail("no timestamps to seek by");
            // The output grid meets the input's every `period` input samples:
            // the resampler starts on such a sample, as it did from the start.
            const int64_t in = frame.sample_rate;
            const int64_t period = in / std::gcd(in, static_cast<int64_t>(rate_));
            const int64_t first = std::llround(static_cast<double>(pts - seekOrigin_) *
                                               av_q2d(format_->streams[streamIndex_]->time_base) * static_cast<double>(in));
            const int64_t aligned = (first + period - 1) / period * period;  // first >= 0 after a lead-in
            if (aligned - first >= frame.nb_samples) return;  // the next frame holds it
            skip = static_cast<int>(aligned - first);
            frameStart_ = aligned / period * (rate_ / std::gcd(in, static_cast<int64_t>(rate_)));
            seeking_ = false;
        }
        if (!resampler_ || !shape_.matches(frame)) {
            drainResampler();
            try {
                makeResampler(frame);
            } catch (const AudioSourceError& e) {
                resampler_.reset();
                finish(e.reason());
                return;
            }
        }
        const int count = frame.nb_samples - skip;
        const int capacity = swr_get_out_samples(resampler_.get(), count);
        if (skip == 0) return resample(const_cast<const uint8_t**>(frame.extended_data), count, capacity);
        const auto format = static_cast<AVSampleFormat>(frame.format);
        const int channels = frame.ch_layout.nb_channels;
        const bool planar = av_sample_fmt_is_planar(format) != 0;
        const int step = av_get_bytes_per_sample(format) * (planar ? 1 : channels);
        std::vector<const uint8_t*> planes(static_cast<size_t>(planar ? channels : 1));
        for (size_t k = 0; k < planes.size(); ++k) planes[k] = frame.extended_data[k] + static_cast<ptrdiff_t>(skip) * step;
        resample(planes.data(), count, capacity);
    }

    void drainResampler() {
        if (!resampler_) return;
        // swr_get_out_samples with no input gives what the resampler holds.
        resample(nullptr, 0, swr_get_out_samples(resampler_.get(), 0));
    }

    void resample(const uint8_t** input, int inputCount, int capacity) {
        if (capacity <= 0) return;
        converted_.resize(static_cast<size_t>(capacity));
        auto* out = reinterpret_cast<uint8_t*>(converted_.data());
        const int made = swr_convert(resampler_.get(), &out, capacity, input, inputCount);
        if (made < 0) {
            finish("cannot resample: " + errorText(made));
            return;
        }
        pending_.reserve(pending_.size() + static_cast<size_t>(made));
        for (int k = 0; k < made; ++k) pending_.push_back(floatToInt16(converted_[static_cast<size_t>(k)]));
    }

    void makeResampler(const AVFrame& frame) {
        if (const std::string problem = rateProblem(frame.sample_rate); !problem.empty()) fail(problem);
        const int channels = frame.ch_layout.nb_channels;
        if (channels <= 0) fail("the audio stream declares no channels");
        SwrContext* swr = nullptr;
        // This FFmpeg's signature takes the layouts as non-const.
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        AVChannelLayout in = frame.ch_layout;
        int r = swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, rate_, &in,
                                    static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
        if (r < 0) fail("cannot set up the resampler: " + errorText(r));
        resampler_.reset(swr);
        // Every channel weighs the same: the mean of the channels, which
        // cannot clip, rather than a layout-dependent mix.
        const std::vector<double> weights(static_cast<size_t>(channels), 1.0 / channels);
        r = swr_set_matrix(swr, weights.data(), channels);
        if (r >= 0) r = av_opt_set_sample_fmt(swr, "internal_sample_fmt", AV_SAMPLE_FMT_FLTP, 0);
        if (r >= 0) r = swr_init(swr);
        if (r < 0) fail("cannot set up the resampler: " + errorText(r));
        shape_ = InputShape(frame);
    }

    std::string path_;
    std::string url_;
    int rate_;
    AudioMetadata metadata_;
    // Declared in this order so that FFmpeg lets go of the input first.
    std::unique_ptr<InputBytes> input_;
    OpenedInput opened_;
    std::unique_ptr<AVIOContext, IoFreer> io_;
    std::unique_ptr<AVFormatContext, FormatCloser> format_;
    std::unique_ptr<AVCodecContext, CodecFreer> codec_;
    std::unique_ptr<AVPacket, PacketFreer> packet_;
    std::unique_ptr<AVFrame, FrameFreer> frame_;
    std::unique_ptr<SwrContext, ResamplerFreer> resampler_;
    InputShape shape_;
    int streamIndex_ = -1;
    std::vector<float> converted_;   // resampler output of one frame
    std::vector<int16_t> pending_;   // samples decoded, not yet read
    std::optional<int64_t> frameStart_;  // the sample the resampler's output begins at, when timed
    int64_t seekOrigin_ = 0;             // the stream's first timestamp
    bool seeking_ = false;               // after a seek, until the first frame is placed
    size_t pendingPos_ = 0;
    uint64_t delivered_ = 0;
    bool finished_ = false;
    uint64_t badPackets_ = 0;
    std::string firstBadPacket_;
    double firstBadPacketSeconds_ = 0;
    bool firstBadPacketAtEnd_ = false;
    int64_t lastPacketEnd_ = -1;  // byte offset after the packet last sent, -1 if unknown
    std::optional<AudioSourceError> failure_;
};

}  // namespace

std::unique_ptr<AudioSource> openFfmpegAudioSource(const std::string& pathOrDash, int rate) {
    return std::make_unique<FfmpegAudioSource>(pathOrDash, pathOrDash, std::make_unique<InputBytes>(pathOrDash), rate);
}

std::unique_ptr<AudioSource> openFfmpegMemorySource(std::span<const unsigned char> bytes, const std::string& name,
                                                    int rate) {
    return std::make_unique<FfmpegAudioSource>(name, "", std::make_unique<InputBytes>(bytes), rate);
}

void silenceFfmpegLog() { av_log_set_level(AV_LOG_QUIET); }

}  // namespace sonmark::audio
