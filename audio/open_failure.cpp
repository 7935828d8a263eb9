#include "open_failure.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace sonmark::audio {
namespace {

bool isMp4(const std::string& format) { return format.rfind("mov,mp4", 0) == 0; }

std::string kind(const std::string& format) {
    if (isMp4(format)) return "MP4/M4A";
    if (format == "ogg") return "Ogg";
    std::string upper = format.substr(0, format.find(','));
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return upper;
}

std::string mp4OnAPipe() {
    return "an MP4/M4A file cannot be read from a pipe unless its index (the moov box) comes first: give "
           "the file's path, or write it with -movflags +faststart";
}

// FFmpeg reads on past damaged headers looking for whole ones, so the end
// of the input comes first whether the file is cut or damaged there.
std::string endsInHeaders(const OpenedInput& input) {
    return "damaged or cut short: the " + kind(input.format) + " headers are incomplete (the input ends at byte " +
           std::to_string(input.inputBytes) + ")";
}

}  // namespace

std::string openFailure(const OpenedInput& input, int code, const std::string& ffmpegText) {
    // A probe no surer than the file name's extension found nothing in the content.
    if (input.probeScore <= AVPROBE_SCORE_EXTENSION)
        return "not a media format FFmpeg knows: damaged, cut short or not audio (only the name says " +
               kind(input.format) + ")";
    if (isMp4(input.format) && !input.seekable) return mp4OnAPipe();
    if (isMp4(input.format))
        return "damaged or truncated MP4/M4A file: its index (the moov box) is missing or cut short";
    if (code == AVERROR_EOF) return endsInHeaders(input);
    return "damaged " + kind(input.format) + " file: its header cannot be read (" + ffmpegText + ")";
}

std::string streamInfoFailure(const OpenedInput& input, int code, const std::string& ffmpegText) {
    if (code == AVERROR_EOF) return endsInHeaders(input);
    return "damaged " + kind(input.format) + " file: cannot read the stream information (" + ffmpegText + ")";
}

std::string readFailure(const OpenedInput& input, const std::string& ffmpegText) {
    if (isMp4(input.format) && !input.seekable) return mp4OnAPipe();
    return "read error: " + ffmpegText;
}

}  // namespace sonmark::audio
