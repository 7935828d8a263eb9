// What to tell the user when FFmpeg cannot open an input. Its own words
// ("End of file", "Invalid argument", "Invalid data found") say nothing of
// the file; these name what is wrong with it.
#pragma once

#include <cstdint>
#include <string>

namespace sonmark::audio {

struct OpenedInput {
    std::string format;  // FFmpeg's name of the probed format, e.g. "ogg", "mov,mp4,m4a,3gp,3g2,mj2"
    int probeScore = 0;  // how sure the probe was, up to 100
    bool seekable = false;
    uint64_t inputBytes = 0;  // the input's size, or the bytes read from it when it cannot seek
};

// The container's header could not be read (avformat_open_input failed).
std::string openFailure(const OpenedInput& input, int code, const std::string& ffmpegText);

// The streams could not be described (avformat_find_stream_info failed).
std::string streamInfoFailure(const OpenedInput& input, int code, const std::string& ffmpegText);

// Reading the packets failed part-way (av_read_frame).
std::string readFailure(const OpenedInput& input, const std::string& ffmpegText);

}  // namespace sonmark::audio
