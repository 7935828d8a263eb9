/*
 * Delivers an input's bytes from a descriptor or from memory, and remembers its start and its
 * latest unbroken run of positions as they pass. A read that yields bytes goes through keep(),
 * which advances the position and updates what head() and tail() return. A known size_ is what
 * makes an input seekable. seek() moves only the position; the next keep() notices the jump by
 * comparing it with windowEnd_.
 */
#include "input_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "audio_source.h"

namespace sonmark::audio {

InputBytes::InputBytes(const std::string& pathOrDash) : path_(pathOrDash) {
    if (pathOrDash == "-") {
        fd_ = STDIN_FILENO;
    } else {
        do fd_ = ::open(pathOrDash.c_str(), O_RDONLY | O_CLOEXEC);
        while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) throw AudioSourceError(path_, std::strerror(errno));
        ownsFd_ = true;
    }
    struct stat status {};
    // Only a regular file at offset 0 gets a size. Standard input already 100 bytes in stays
    // unsized, so seek() refuses it and position 0 keeps meaning the first byte delivered here.
    if (::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
        // Standard input may be a file opened part-way: its bytes start here.
        const off_t start = ::lseek(fd_, 0, SEEK_CUR);
        if (start == 0) size_ = static_cast<uint64_t>(status.st_size);
    }
}

InputBytes::InputBytes(std::span<const unsigned char> memory)
    : memory_(memory), size_(static_cast<uint64_t>(memory.size())) {}

InputBytes::~InputBytes() {
    if (ownsFd_) ::close(fd_);
}

int InputBytes::read(unsigned char* buffer, int size) {
    if (size <= 0) return 0;
    if (memory_) {
        // A seek may have put the position past the end; the comparison keeps the unsigned
        // subtraction from wrapping.
        const uint64_t left = position_ < memory_->size() ? memory_->size() - position_ : 0;
        const size_t count = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(size)));
        if (count == 0) {
            endReached_ = position_ == windowEnd_;
            return 0;
        }
        std::memcpy(buffer, memory_->data() + position_, count);
        keep(buffer, count);
        return static_cast<int>(count);
    }
    ssize_t got;
    do got = ::read(fd_, buffer, static_cast<size_t>(size));
    while (got < 0 && errno == EINTR);
    if (got < 0) return -errno;
    if (got == 0) {
        // Reading nothing shows the end, but tail() may use the window only if it runs up to here;
        // after a seek it can hold bytes from elsewhere.
        endReached_ = position_ == windowEnd_;
        return 0;
    }
    keep(buffer, static_cast<size_t>(got));
    return static_cast<int>(got);
}

void InputBytes::keep(const unsigned char* bytes, size_t count) {
    if (memory_) {
        // The bytes stay where they are: only where the head and the last
        // run of positions reach is noted.
        if (position_ < kKeptBytes && position_ <= headBytes_)
            headBytes_ = static_cast<size_t>(std::min<uint64_t>(kKeptBytes, std::max<uint64_t>(headBytes_, position_ + count)));
        if (position_ != windowEnd_) runStart_ = position_;
        position_ += count;
        bytesRead_ += count;
        windowEnd_ = position_;
        endReached_ = windowEnd_ >= *size_;
        return;
    }
    if (position_ < kKeptBytes && position_ <= head_.size()) {
        // Only bytes beyond those already held are appended: with 100 held, 50 bytes read at
        // position 80 give a skip of 20, and the other 30 bring the head to 130.
        const size_t skip = head_.size() - static_cast<size_t>(position_);
        if (skip < count) {
            const size_t room = kKeptBytes - head_.size();
            head_.insert(head_.end(), bytes + skip, bytes + skip + std::min(room, count - skip));
        }
    }
    // A jump starts a new run, so the window never joins bytes from separate places.
    if (position_ != windowEnd_) window_.clear();
    window_.insert(window_.end(), bytes, bytes + count);
    // Trimmed in large steps so that each byte is moved a bounded number of times.
    if (window_.size() >= 2 * kKeptBytes)
        window_.erase(window_.begin(), window_.end() - static_cast<ptrdiff_t>(kKeptBytes));
    position_ += count;
    bytesRead_ += count;
    windowEnd_ = position_;
    endReached_ = size_ && windowEnd_ >= *size_;
}

int64_t InputBytes::seek(int64_t offset, int whence) {
    if (!size_) return -1;
    if (memory_) {
        const int64_t base = whence == SEEK_SET ? 0
                             : whence == SEEK_CUR ? static_cast<int64_t>(position_)
                             : whence == SEEK_END ? static_cast<int64_t>(*size_)
                                                  : -1;
        // Rejects an unknown whence and positions before the start: from the end of 100 bytes,
        // -101 fails while +5 gives 105, where read() returns 0.
        if (base < 0 || offset < -base) return -1;
        position_ = static_cast<uint64_t>(base + offset);
        return static_cast<int64_t>(position_);
    }
    const off_t to = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (to < 0) return -1;
    position_ = static_cast<uint64_t>(to);
    return to;
}

std::span<const unsigned char> InputBytes::head() const {
    if (memory_) return memory_->first(headBytes_);
    return head_;
}

std::span<const unsigned char> InputBytes::tail() const {
    if (!endReached_) return {};
    if (memory_) {
        const uint64_t n = std::min<uint64_t>(windowEnd_ - runStart_, kKeptBytes);
        return memory_->subspan(static_cast<size_t>(windowEnd_ - n), static_cast<size_t>(n));
    }
    const size_t n = std::min(window_.size(), kKeptBytes);
    return std::span<const unsigned char>(window_).last(n);
}

std::optional<bool> InputBytes::holds(uint64_t enough, uint64_t limit) {
    if (size_) return *size_ >= enough;
    // With enough 200000 and limit 100000 from position 0, full reads take 65536 and then 34464
    // bytes, and the result is nullopt. Discarded bytes still pass through keep(), so head() and
    // tail() can show them.
    const uint64_t stop = position_ + limit;
    std::vector<unsigned char> scratch(size_t{1} << 16);
    while (position_ < enough) {
        if (position_ >= stop) return std::nullopt;
        const auto want = static_cast<int>(std::min<uint64_t>(scratch.size(), stop - position_));
        const int got = read(scratch.data(), want);
        if (got == 0) return false;
        if (got < 0) return std::nullopt;
    }
    return true;
}

}  // namespace sonmark::audio
