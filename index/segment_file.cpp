#include "index/segment_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sonmark::index {
namespace {

using segment_detail::readU32;
using segment_detail::readU64;

constexpr char kMagic[8] = {'S', 'O', 'N', 'M', 'S', 'E', 'G', '\0'};
constexpr uint32_t kSegmentVersion = 1;
constexpr uint64_t kHeaderBytes = 64;
constexpr uint32_t kMinShift = 6, kMaxShift = 14;

std::string systemError(const std::string &path, const char *what)
{
    std::string message = path;
    message.append(": ").append(what).append(": ").append(std::strerror(errno));
    return message;
}

void putU32(std::string &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

void putU64(std::string &out, uint64_t v)
{
    putU32(out, static_cast<uint32_t>(v));
    putU32(out, static_cast<uint32_t>(v >> 32));
}

void putVarint(std::string &out, uint64_t v)
{
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

void writeAll(int fd, const std::string &path, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw StoreError(systemError(path, "cannot write a segment"));
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// About eight hashes per directory slot: a lookup scans a few entries
// after one direct index, and small segments keep a small directory.
uint32_t shiftFor(uint64_t hashCount)
{
    uint32_t shift = kMaxShift;
    while (shift > kMinShift && (kHashSpace >> shift) * 8 < hashCount)
        --shift;
    return shift;
}

} // namespace

SegmentWriter::SegmentWriter(const std::string &path, int64_t firstTrack, int64_t lastTrack, uint64_t expectedHashes)
    : path_(path), firstTrack_(firstTrack), lastTrack_(lastTrack)
{
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw StoreError(systemError(path, "cannot create a segment"));
    hashes_.reserve(expectedHashes);
    offsets_.reserve(expectedHashes + 1);
    buffer_.assign(kHeaderBytes, '\0');  // the header is written last
}

SegmentWriter::~SegmentWriter()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void SegmentWriter::flushBuffer()
{
    writeAll(fd_, path_, buffer_.data(), buffer_.size());
    written_ += buffer_.size();
    buffer_.clear();
}

void SegmentWriter::add(uint32_t hash, int64_t track, uint32_t frame)
{
    if (hashes_.empty() || hashes_.back() != hash) {
        hashes_.push_back(hash);
        offsets_.push_back(written_ + buffer_.size() - kHeaderBytes);
        prevTrack_ = firstTrack_ - 1;
        prevFrame_ = 0;
    }
    const auto dt = static_cast<uint64_t>(track - prevTrack_);
    putVarint(buffer_, dt);
    putVarint(buffer_, dt ? frame : frame - prevFrame_);
    prevTrack_ = track;
    prevFrame_ = frame;
    ++postingCount_;
    if (buffer_.size() >= (1u << 20))
        flushBuffer();
}

uint64_t SegmentWriter::finish()
{
    const uint64_t postingBytes = written_ + buffer_.size() - kHeaderBytes;
    const uint32_t shift = shiftFor(hashes_.size());
    const uint32_t slots = kHashSpace >> shift;
    size_t h = 0;
    for (uint32_t s = 0; s <= slots; ++s) {
        while (h < hashes_.size() && (hashes_[h] >> shift) < s)
            ++h;
        putU32(buffer_, static_cast<uint32_t>(h));
        if (buffer_.size() >= (1u << 20))
            flushBuffer();
    }
    for (uint32_t hash : hashes_)
        putU32(buffer_, hash);
    for (uint64_t offset : offsets_)
        putU64(buffer_, offset);
    putU64(buffer_, postingBytes);
    flushBuffer();

    std::string header(kMagic, sizeof kMagic);
    putU32(header, kSegmentVersion);
    putU32(header, shift);
    putU64(header, hashes_.size());
    putU64(header, postingCount_);
    putU64(header, postingBytes);
    putU64(header, static_cast<uint64_t>(firstTrack_));
    putU64(header, static_cast<uint64_t>(lastTrack_));
    putU64(header, 0);
    if (::pwrite(fd_, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) || ::fsync(fd_) != 0)
        throw StoreError(systemError(path_, "cannot write a segment"));
    if (::close(fd_) != 0) {
        fd_ = -1;
        throw StoreError(systemError(path_, "cannot write a segment"));
    }
    fd_ = -1;
    return written_;
}

SegmentReader::SegmentReader(const std::string &path) : path_(path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw StoreError(systemError(path, "cannot open a segment"));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        throw StoreError(systemError(path, "cannot open a segment"));
    }
    size_ = static_cast<uint64_t>(st.st_size);
    if (size_ < kHeaderBytes) {
        ::close(fd);
        throw StoreError(path + ": not a segment of postings (too short)");
    }
    void *map = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        throw StoreError(systemError(path, "cannot map a segment"));
    base_ = static_cast<const unsigned char *>(map);
    // Queries touch scattered pages; reading ahead would only fill memory.
    ::madvise(map, size_, MADV_RANDOM);
    try {
        if (std::memcmp(base_, kMagic, sizeof kMagic) != 0)
            corrupt("not a segment of postings");
        if (readU32(base_ + 8) != kSegmentVersion)
            corrupt("a segment of another version");
        shift_ = readU32(base_ + 12);
        hashCount_ = readU64(base_ + 16);
        postingCount_ = readU64(base_ + 24);
        postingBytes_ = readU64(base_ + 32);
        firstTrack_ = static_cast<int64_t>(readU64(base_ + 40));
        lastTrack_ = static_cast<int64_t>(readU64(base_ + 48));
        if (shift_ < kMinShift || shift_ > kMaxShift || firstTrack_ < 1 || lastTrack_ < firstTrack_ ||
            hashCount_ > kHashSpace || postingBytes_ > size_)
            corrupt("a damaged header");
        const uint64_t slots = kHashSpace >> shift_;
        const uint64_t expected = kHeaderBytes + postingBytes_ + 4 * (slots + 1) + 4 * hashCount_ + 8 * (hashCount_ + 1);
        if (expected != size_)
            corrupt("a damaged or truncated file");
        postings_ = base_ + kHeaderBytes;
        directory_ = postings_ + postingBytes_;
        hashes_ = directory_ + 4 * (slots + 1);
        offsets_ = hashes_ + 4 * hashCount_;
        if (readU32(directory_) != 0 || readU32(directory_ + 4 * slots) != hashCount_ || readU64(offsets_) != 0 ||
            readU64(offsets_ + 8 * hashCount_) != postingBytes_)
            corrupt("a damaged directory");
    } catch (...) {
        ::munmap(const_cast<unsigned char *>(base_), size_);
        throw;
    }
}

SegmentReader::~SegmentReader()
{
    ::munmap(const_cast<unsigned char *>(base_), size_);
}

void SegmentReader::corrupt(const char *what) const
{
    throw StoreError(path_ + ": " + what + " (the index is damaged; rebuild it)");
}

bool SegmentReader::find(uint32_t hash, uint64_t &begin, uint64_t &end) const
{
    if (hash >= kHashSpace)
        return false;
    const uint32_t slot = hash >> shift_;
    const uint64_t lo = readU32(directory_ + 4 * uint64_t{slot});
    const uint64_t hi = readU32(directory_ + 4 * (uint64_t{slot} + 1));
    if (lo > hi || hi > hashCount_)
        corrupt("a damaged directory");
    uint32_t previous = 0;
    for (uint64_t i = lo; i < hi; ++i) {
        const uint32_t h = readU32(hashes_ + 4 * i);
        if ((h >> shift_) != slot || (i > lo && h <= previous))
            corrupt("a damaged hash table");
        previous = h;
        if (h < hash)
            continue;
        if (h > hash)
            return false;
        begin = readU64(offsets_ + 8 * i);
        end = readU64(offsets_ + 8 * (i + 1));
        if (begin >= end || end > postingBytes_)
            corrupt("damaged posting offsets");
        return true;
    }
    return false;
}

uint32_t SegmentReader::hashAt(uint64_t i) const
{
    const uint32_t hash = readU32(hashes_ + 4 * i);
    if (hash >= kHashSpace || (i > 0 && hash <= readU32(hashes_ + 4 * (i - 1))))
        corrupt("a damaged hash table");
    return hash;
}

} // namespace sonmark::index
