// The bytes of one input, read once. A regular file can seek and has a
// size; a pipe, FIFO, process substitution or standard input is read front
// to back, and what has been read is gone. FFmpeg reads through this class,
// and the checks FFmpeg does not make look at the same bytes as they pass:
// the start of the input and its last bytes. Nothing opens the input a
// second time, so a pipe loses nothing. An input may also be bytes already
// in memory (an upload): it seeks and has a size as a regular file does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonmark::audio {

class InputBytes {
public:
    // Bytes kept of the start and of the end: more than the longest Ogg
    // page, and room for the chunks that come before a WAV file's samples.
    static constexpr size_t kKeptBytes = size_t{1} << 17;

    // "-" is standard input (not closed afterwards). Throws AudioSourceError.
    explicit InputBytes(const std::string& pathOrDash);
    // Bytes in memory, which must outlive this object; read in place.
    explicit InputBytes(std::span<const unsigned char> memory);
    ~InputBytes();
    InputBytes(const InputBytes&) = delete;
    InputBytes& operator=(const InputBytes&) = delete;

    // Up to size bytes at the current position; 0 at the end, a negative
    // errno value on a read error.
    int read(unsigned char* buffer, int size);

    // lseek for a regular file; -1 for the others, which cannot seek.
    int64_t seek(int64_t offset, int whence);

    bool seekable() const { return size_.has_value(); }
    std::optional<uint64_t> size() const { return size_; }

    // Bytes delivered so far (for an input that cannot seek, its position).
    uint64_t bytesRead() const { return bytesRead_; }

    // The first kKeptBytes bytes of the input, as far as they have been read.
    std::span<const unsigned char> head() const;

    // The last kKeptBytes bytes of the input once a read has reached its end
    // (of a file read in order up to there); empty until then.
    std::span<const unsigned char> tail() const;

    // Whether the input holds `enough` bytes: a regular file by its size;
    // the others are read on (the bytes discarded) until the end or until
    // `enough` bytes have passed, at most `limit` bytes further. Nothing
    // when the limit came first.
    std::optional<bool> holds(uint64_t enough, uint64_t limit);

private:
    void keep(const unsigned char* bytes, size_t count);

    std::string path_;
    std::optional<std::span<const unsigned char>> memory_;
    uint64_t runStart_ = 0;  // in memory: where the run of positions ending at windowEnd_ began
    size_t headBytes_ = 0;   // in memory: the bytes of head()
    int fd_ = -1;
    bool ownsFd_ = false;
    std::optional<uint64_t> size_;
    uint64_t position_ = 0;
    uint64_t bytesRead_ = 0;
    bool endReached_ = false;
    std::vector<unsigned char> head_;
    std::vector<unsigned char> window_;  // the last bytes read in one run of positions
    uint64_t windowEnd_ = 0;             // position after window_
};

}  // namespace sonmark::audio
