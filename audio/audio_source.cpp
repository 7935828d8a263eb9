#include "audio_source.h"

#include <filesystem>
#include <system_error>

#include "ffmpeg_audio_source.h"
#include "raw_pcm_source.h"

namespace sonmark::audio {

AudioSourceError::AudioSourceError(std::string path, std::string reason)
    : std::runtime_error(path + ": " + reason), path_(std::move(path)), reason_(std::move(reason)) {}

namespace {

// The decoders' own messages for these cases are vague ("Invalid data
// found"), so they are named before any decoding starts.
void checkPath(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) throw AudioSourceError(path, ec.message());
    if (fs::is_directory(status)) throw AudioSourceError(path, "is a directory");
    if (fs::is_regular_file(status) && fs::file_size(path, ec) == 0 && !ec)
        throw AudioSourceError(path, "empty file");
}

}  // namespace

std::unique_ptr<AudioSource> openAudioSource(const std::string& pathOrDash, const AudioSourceOptions& options) {
    if (pathOrDash != "-") checkPath(pathOrDash);
    if (options.raw) return openRawPcmSource(pathOrDash);
    if (options.rate <= 0) throw AudioSourceError(pathOrDash, "no output sample rate given");
    return openFfmpegAudioSource(pathOrDash, options.rate);
}

void silenceDecoderLog() { silenceFfmpegLog(); }

}  // namespace sonmark::audio
