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
constexpr uint32_t kSegmentVersion = 2;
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

// About eight hashes per slot: a lookup reads a few bytes of header
// after one direct index, and small segments keep a small directory.
uint32_t shiftFor(uint64_t hashCount)
{
    uint32_t shift = kMaxShift;
    while (shift > kMinShift && (kHashSpace >> shift) * 8 < hashCount)
        --shift;
    return shift;
}

using segment_detail::varint;

} // namespace

SegmentWriter::SegmentWriter(const std::string &path, int64_t firstTrack, int64_t lastTrack, uint64_t expectedHashes)
    : path_(path), firstTrack_(firstTrack), lastTrack_(lastTrack), shift_(shiftFor(expectedHashes))
{
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw StoreError(systemError(path, "cannot create a segment"));
    slotStarts_.reserve((kHashSpace >> shift_) + 1);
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

void SegmentWriter::endHash()
{
    if (currentHash_ >= 0)
        slotHashes_.push_back({static_cast<uint32_t>(currentHash_) & ((1u << shift_) - 1),
                               slotPostings_.size() - hashStart_});
}

void SegmentWriter::endSlot()
{
    endHash();
    currentHash_ = -1;
    if (slot_ < 0)
        return;
    putVarint(buffer_, slotHashes_.size());
    uint32_t previous = 0;
    for (const auto &[low, bytes] : slotHashes_) {
        putVarint(buffer_, low - previous);
        putVarint(buffer_, bytes);
        previous = low;
    }
    buffer_.append(slotPostings_);
    slotHashes_.clear();
    slotPostings_.clear();
    if (buffer_.size() >= (1u << 20))
        flushBuffer();
}

void SegmentWriter::add(uint32_t hash, int64_t track, uint32_t frame)
{
    if (static_cast<int64_t>(hash) != currentHash_) {
        const auto slot = static_cast<int64_t>(hash >> shift_);
        if (slot != slot_) {
            endSlot();
            // Every slot up to this one begins here (the skipped ones are empty).
            while (static_cast<int64_t>(slotStarts_.size()) <= slot)
                slotStarts_.push_back(written_ + buffer_.size() - kHeaderBytes);
            slot_ = slot;
        } else {
            endHash();
        }
        currentHash_ = hash;
        hashStart_ = slotPostings_.size();
        prevTrack_ = firstTrack_ - 1;
        prevFrame_ = 0;
        ++hashCount_;
    }
    const auto dt = static_cast<uint64_t>(track - prevTrack_);
    putVarint(slotPostings_, dt);
    putVarint(slotPostings_, dt ? frame : frame - prevFrame_);
    prevTrack_ = track;
    prevFrame_ = frame;
    ++postingCount_;
}

uint64_t SegmentWriter::finish()
{
    endSlot();
    const uint64_t dataBytes = written_ + buffer_.size() - kHeaderBytes;
    const uint64_t slots = kHashSpace >> shift_;
    while (slotStarts_.size() <= slots)
        slotStarts_.push_back(dataBytes);
    for (uint64_t start : slotStarts_) {
        putU64(buffer_, start);
        if (buffer_.size() >= (1u << 20))
            flushBuffer();
    }
    flushBuffer();

    std::string header(kMagic, sizeof kMagic);
    putU32(header, kSegmentVersion);
    putU32(header, shift_);
    putU64(header, hashCount_);
    putU64(header, postingCount_);
    putU64(header, dataBytes);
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
        dataBytes_ = readU64(base_ + 32);
        firstTrack_ = static_cast<int64_t>(readU64(base_ + 40));
        lastTrack_ = static_cast<int64_t>(readU64(base_ + 48));
        if (shift_ < kMinShift || shift_ > kMaxShift || firstTrack_ < 1 || lastTrack_ < firstTrack_ ||
            hashCount_ > kHashSpace || dataBytes_ > size_)
            corrupt("a damaged header");
        slots_ = kHashSpace >> shift_;
        if (kHeaderBytes + dataBytes_ + 8 * (slots_ + 1) != size_)
            corrupt("a damaged or truncated file");
        data_ = base_ + kHeaderBytes;
        directory_ = data_ + dataBytes_;
        if (readU64(directory_) != 0 || readU64(directory_ + 8 * slots_) != dataBytes_)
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

void SegmentReader::willReadInOrder() const
{
    ::madvise(const_cast<unsigned char *>(base_), size_, MADV_SEQUENTIAL);
}

void SegmentReader::corrupt(const char *what) const
{
    throw StoreError(path_ + ": " + what + " (the index is damaged; rebuild it)");
}

bool SegmentReader::openSlot(uint64_t slot, Cursor &c) const
{
    const uint64_t lo = readU64(directory_ + 8 * slot);
    const uint64_t hi = readU64(directory_ + 8 * (slot + 1));
    if (lo > hi || hi > dataBytes_)
        corrupt("a damaged directory");
    c.slot = slot;
    c.low = 0;
    c.left = 0;
    c.firstInSlot = true;
    if (lo == hi)
        return false;
    c.header = data_ + lo;
    c.headerEnd = data_ + hi;
    if (!varint(c.header, c.headerEnd, c.left) || c.left == 0 || c.left > (uint64_t{1} << shift_))
        corrupt("a damaged slot");
    // The postings follow the header: find where it ends.
    const unsigned char *p = c.header;
    for (uint64_t i = 0; i < c.left; ++i) {
        uint64_t delta = 0, bytes = 0;
        if (!varint(p, c.headerEnd, delta) || !varint(p, c.headerEnd, bytes))
            corrupt("a damaged slot");
    }
    c.postingAt = static_cast<uint64_t>(p - data_);
    return true;
}

bool SegmentReader::next(Cursor &c) const
{
    while (c.left == 0) {
        const uint64_t slot = c.started ? c.slot + 1 : 0;
        if (slot >= slots_)
            return false;
        c.started = true;
        openSlot(slot, c);
    }
    uint64_t delta = 0, bytes = 0;
    if (!varint(c.header, c.headerEnd, delta) || !varint(c.header, c.headerEnd, bytes) || bytes == 0)
        corrupt("a damaged slot");
    const uint64_t low = uint64_t{c.low} + delta;
    if (low >= (uint64_t{1} << shift_) || (delta == 0 && !c.firstInSlot))
        corrupt("a damaged slot");
    c.firstInSlot = false;
    c.low = static_cast<uint32_t>(low);
    c.hash = static_cast<uint32_t>((c.slot << shift_) | low);
    c.begin = c.postingAt;
    c.end = c.postingAt + bytes;
    if (c.end > static_cast<uint64_t>(c.headerEnd - data_))
        corrupt("damaged posting lengths");
    c.postingAt = c.end;
    --c.left;
    return true;
}

bool SegmentReader::find(uint32_t hash, uint64_t &begin, uint64_t &end) const
{
    if (hash >= kHashSpace)
        return false;
    Cursor c;
    if (!openSlot(hash >> shift_, c))
        return false;
    const uint32_t wanted = hash & ((1u << shift_) - 1);
    uint64_t low = 0, at = c.postingAt;
    const uint64_t blockEnd = static_cast<uint64_t>(c.headerEnd - data_);
    for (uint64_t i = 0; i < c.left; ++i) {
        uint64_t delta = 0, bytes = 0;
        varint(c.header, c.headerEnd, delta);  // checked by openSlot
        varint(c.header, c.headerEnd, bytes);
        low += delta;
        if ((i > 0 && delta == 0) || bytes == 0 || at + bytes > blockEnd)
            corrupt("a damaged slot");
        if (low == wanted) {
            begin = at;
            end = at + bytes;
            return true;
        }
        if (low > wanted)
            return false;
        at += bytes;
    }
    return false;
}

} // namespace sonmark::index
