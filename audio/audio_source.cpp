/*
 * Picks the reader for an input given by path or held in memory. Both overloads choose in the same
 * order: raw samples first, then the plain WAV reader if the probe accepts the content, then the
 * FFmpeg module, which is asked for only when the first two do not apply. Path and emptiness
 * checks come before that choice.
 */
#include "audio_source.h"

#include <filesystem>
#include <system_error>

#include "ffmpeg_module.h"
#include "plain_wav.h"
#include "plain_wav_source.h"
#include "raw_pcm_source.h"

namespace sonmark::audio {

namespace {

// The decoders' own messages for these cases are vague ("Invalid data
// found"), so they are named before any decoding starts.
void checkPath(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) throw AudioSourceError(path, ec.message());
    if (fs::is_directory(status)) throw AudioSourceError(path, "is a directory");
    // Only a regular file is sized, so a named pipe is let through.
    if (fs::is_regular_file(status) && fs::file_size(path, ec) == 0 && !ec)
        throw AudioSourceError(path, "empty file");
}

}  // namespace

std::unique_ptr<AudioSource> openAudioSource(const std::string& pathOrDash, const AudioSourceOptions& options) {
    if (pathOrDash != "-") checkPath(pathOrDash);
    if (options.raw) return openRawPcmSource(pathOrDash);
    // Tested after the raw case, which needs no rate: raw with rate 0 is valid.
    if (options.rate <= 0) throw AudioSourceError(pathOrDash, "no output sample rate given");
    if (pathOrDash != "-")
        if (const auto wav = probePlainWav(pathOrDash)) return openPlainWavSource(pathOrDash, *wav, options.rate);
    const FfmpegModule* module = nullptr;
    // The try covers getting the module alone: an AudioSourceError from openSource is a
    // runtime_error too, and wrapping it here would put the path in its message twice.
    try {
        module = &ffmpegModule();
    } catch (const std::runtime_error& e) {
        throw AudioSourceError(pathOrDash, e.what());
    }
    return module->openSource(pathOrDash, options.rate);
}

std::unique_ptr<AudioSource> openAudioSource(std::span<const unsigned char> bytes, const std::string& name,
                                             const AudioSourceOptions& options) {
    // With no path to check, emptiness is the one test of checkPath that still applies.
    if (bytes.empty()) throw AudioSourceError(name, "empty file");
    if (options.raw) return openRawPcmSource(bytes, name);
    if (options.rate <= 0) throw AudioSourceError(name, "no output sample rate given");
    if (const auto wav = probePlainWav(bytes)) return openPlainWavSource(bytes, name, *wav, options.rate);
    const FfmpegModule* module = nullptr;
    try {
        module = &ffmpegModule();
    } catch (const std::runtime_error& e) {
        throw AudioSourceError(name, e.what());
    }
    return module->openMemorySource(bytes, name, options.rate);
}

}  // namespace sonmark::audio
