/*
 * Turns postings sorted by hash into one segment file and maps such a file back for lookups and
 * merges. While adding, a change of hash codes the collected postings into the slot's run, and a
 * change of slot moves that run to the output buffer and its key entry to the key table. finish
 * must be called: it appends what is left, the key table and the directory, and only then fills in
 * the header, which until then is zeros that the reader refuses. Reading goes the other way, from
 * directory to key entry to postings, and both find and next reach a slot through slotAt, which
 * checks its bounds.
 */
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
constexpr uint64_t kHeaderBytes = 64;
// At shift 3 there are 524288 slots of 8 hash values each, at shift 14 only 256 slots. The reader
// refuses a file whose shift lies outside this range.
constexpr uint32_t kMinShift = 3, kMaxShift = 14;

std::string systemError(const std::string &path, const char *what)
{
    std::string message = path;
    message.append(": ").append(what).append(": ").append(std::strerror(errno));
    return message;
}

// Low byte first whatever the host's byte order, as readU32 expects: 0x01020304 is written 04 03
// 02 01.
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

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02.
// Zero still takes one byte.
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
    // write may take only part of the data, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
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
    // Starts from the smallest directory and doubles the slots until eight hashes per slot
    // suffice. For 100000 hashes, shift 9 gives room for 65536 and shift 8 for 131072, so 8 is
    // chosen. The lower limit covers the whole hash space at eight per slot.
    uint32_t shift = kMaxShift;
    while (shift > kMinShift && (kHashSpace >> shift) * 8 < hashCount)
        --shift;
    return shift;
}

using segment_detail::varint;

} // namespace

SegmentWriter::SegmentWriter(const std::string &path, int64_t firstTrack, int64_t lastTrack, uint64_t expectedHashes,
                             uint32_t version)
    : path_(path), firstTrack_(firstTrack), lastTrack_(lastTrack), shift_(shiftFor(expectedHashes)),
      keysApart_(version >= 4)
{
    // Checked before the open, which truncates: a refused version leaves an existing file at this
    // path as it was.
    if (version < kOldestSegmentVersion || version > kSegmentVersion)
        throw StoreError(path + ": cannot write a segment of version " + std::to_string(version));
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw StoreError(systemError(path, "cannot create a segment"));
    slotStarts_.reserve((kHashSpace >> shift_) + 1);
    // These zeros hold the header's place and count in written_ once flushed, which is why data
    // offsets subtract kHeaderBytes.
    buffer_.assign(kHeaderBytes, '\0');  // the header is written last
}

SegmentWriter::~SegmentWriter()
{
    // Still open only if finish did not get as far as closing it. The partial file stays on disk.
    if (fd_ >= 0)
        ::close(fd_);
}

void SegmentWriter::flushBuffer()
{
    writeAll(fd_, path_, buffer_.data(), buffer_.size());
    written_ += buffer_.size();
    buffer_.clear();
}

namespace {

// Codes postings that follow `track`; a block's first gives its frame alone.
void putRun(std::string &out, std::span<const std::pair<int64_t, uint32_t>> postings, int64_t track, bool blockStart)
{
    uint32_t frame = 0;
    for (size_t i = 0; i < postings.size(); ++i) {
        const auto [t, f] = postings[i];
        if (i == 0 && blockStart) {
            putVarint(out, f);
        } else {
            // After track 4, the postings (5,10), (5,14), (8,3) are coded 1 10, 0 4, 3 3. Both
            // differences are unsigned, so postings out of order would wrap to huge values.
            const auto dt = static_cast<uint64_t>(t - track);
            putVarint(out, dt);
            putVarint(out, dt ? f : f - frame);
        }
        track = t;
        frame = f;
    }
}

} // namespace

void SegmentWriter::endHash()
{
    if (currentHash_ < 0)
        return;
    const std::span<const std::pair<int64_t, uint32_t>> all(hashPostings_);
    if (all.size() <= kPostingsPerBlock) {
        // Counting from firstTrack_ - 1 makes the first difference at least 1, so a zero there can
        // only mean damage, and decodeRun rejects it.
        putRun(slotPostings_, all, firstTrack_ - 1, false);
    } else {
        // The table, then the blocks.
        block_.clear();
        // With 70 postings the blocks hold 32, 32 and 6, and the table has three track differences
        // but two lengths. The blocks collect in block_ because the table must come before them
        // and needs their sizes.
        int64_t previousFirst = firstTrack_ - 1;
        for (size_t at = 0; at < all.size(); at += kPostingsPerBlock) {
            const auto part = all.subspan(at, std::min<size_t>(kPostingsPerBlock, all.size() - at));
            const size_t before = block_.size();
            putRun(block_, part, part.front().first, true);
            putVarint(slotPostings_, static_cast<uint64_t>(part.front().first - previousFirst));
            if (at + kPostingsPerBlock < all.size())
                putVarint(slotPostings_, block_.size() - before);
            previousFirst = part.front().first;
        }
        slotPostings_.append(block_);
    }
    // The byte count includes the block table, if there is one. The low bits are enough, since the
    // slot number supplies the rest of the hash.
    slotHashes_.push_back({static_cast<uint32_t>(currentHash_) & ((1u << shift_) - 1),
                           {slotPostings_.size() - hashStart_, all.size()}});
    hashPostings_.clear();
}

void SegmentWriter::endSlot()
{
    endHash();
    currentHash_ = -1;
    if (slot_ < 0)
        return;
    // Version 3 puts the key entry straight into the data, so it must be written before the slot's
    // postings are appended below.
    std::string &keys = keysApart_ ? keys_ : buffer_;
    putVarint(keys, slotHashes_.size());
    uint32_t previous = 0;
    for (const auto &[low, size] : slotHashes_) {
        // The difference is below 1 << shift_, so it never runs into the count above it. With
        // shift 8, five postings and low bits 40 after 30, the value is 4 * 256 + 10 = 1034.
        putVarint(keys, (uint64_t{size.second} - 1) << shift_ | (low - previous));
        putVarint(keys, size.first);
        previous = low;
    }
    buffer_.append(slotPostings_);
    slotHashes_.clear();
    slotPostings_.clear();
    // Flushing moves bytes from the buffer to written_, so their sum, from which slot starts are
    // taken, stays the same.
    if (buffer_.size() >= (1u << 20))
        flushBuffer();
}

void SegmentWriter::add(uint32_t hash, int64_t track, uint32_t frame)
{
    // currentHash_ is -1 before the first posting, which no hash equals when compared in 64 bits.
    // A hash that came back after another would get a second key entry, hence the need for sorted
    // input.
    if (static_cast<int64_t>(hash) != currentHash_) {
        const auto slot = static_cast<int64_t>(hash >> shift_);
        if (slot != slot_) {
            endSlot();
            // Every slot up to this one begins here (the skipped ones are empty).
            while (static_cast<int64_t>(slotStarts_.size()) <= slot)
                slotStarts_.push_back({keys_.size(), written_ + buffer_.size() - kHeaderBytes});
            slot_ = slot;
        } else {
            endHash();
        }
        currentHash_ = hash;
        // Taken after the previous hash or slot has been closed: zero in a new slot, otherwise the
        // end of the previous hash's bytes.
        hashStart_ = slotPostings_.size();
        ++hashCount_;
    }
    hashPostings_.push_back({track, frame});
    ++postingCount_;
}

uint64_t SegmentWriter::finish()
{
    endSlot();
    // Both sizes are taken before the buffers are flushed and emptied; the directory's last entry
    // and the header need them.
    const uint64_t dataBytes = written_ + buffer_.size() - kHeaderBytes;
    const uint64_t keyBytes = keys_.size();
    const uint64_t slots = kHashSpace >> shift_;
    // Slots after the last used one are empty and start at the end. One extra entry gives the last
    // slot its end, so shift 14 makes 257 entries.
    while (slotStarts_.size() <= slots)
        slotStarts_.push_back({keyBytes, dataBytes});
    flushBuffer();
    if (keysApart_) {
        writeAll(fd_, path_, keys_.data(), keys_.size());
        written_ += keys_.size();
        keys_ = {};
    }
    // The width is not stored in the file: the reader derives it from the same two sizes, so both
    // tests must stay alike.
    const bool narrow = std::max(dataBytes, keyBytes) <= UINT32_MAX;
    const auto put = [&](uint64_t v) {
        if (narrow)
            putU32(buffer_, static_cast<uint32_t>(v));
        else
            putU64(buffer_, v);
    };
    for (const auto &[keyStart, postingStart] : slotStarts_) {
        if (keysApart_) {
            put(keyStart);
            put(postingStart);
        } else {
            put(postingStart);  // where the slot's key entry and then its postings start
        }
        if (buffer_.size() >= (1u << 20))
            flushBuffer();
    }
    flushBuffer();

    // The fields must add up to kHeaderBytes: 8 for the magic, two of 4 and six of 8 make 64. The
    // reader takes them from fixed offsets.
    std::string header(kMagic, sizeof kMagic);
    putU32(header, keysApart_ ? kSegmentVersion : 3);
    putU32(header, shift_);
    putU64(header, hashCount_);
    putU64(header, postingCount_);
    putU64(header, dataBytes);
    putU64(header, static_cast<uint64_t>(firstTrack_));
    putU64(header, static_cast<uint64_t>(lastTrack_));
    putU64(header, keysApart_ ? keyBytes : 0);
    // pwrite goes back to the start without moving the file position. written_ already counts
    // these bytes, so it is the file's full size.
    if (::pwrite(fd_, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) || ::fsync(fd_) != 0)
        throw StoreError(systemError(path_, "cannot write a segment"));
    if (::close(fd_) != 0) {
        // Cleared before throwing so that the destructor does not close the descriptor a second
        // time.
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
    // Ensures that the fixed header reads below, and lastPair_, lie inside the mapping.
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
    // A constructor that throws gets no destructor call, so the mapping has to be undone here.
    try {
        if (std::memcmp(base_, kMagic, sizeof kMagic) != 0)
            corrupt("not a segment of postings");
        version_ = readU32(base_ + 8);
        if (version_ < kOldestSegmentVersion || version_ > kSegmentVersion)
            corrupt("a segment of another version");
        keysApart_ = version_ >= 4;
        shift_ = readU32(base_ + 12);
        hashCount_ = readU64(base_ + 16);
        postingCount_ = readU64(base_ + 24);
        dataBytes_ = readU64(base_ + 32);
        firstTrack_ = static_cast<int64_t>(readU64(base_ + 40));
        lastTrack_ = static_cast<int64_t>(readU64(base_ + 48));
        keyBytes_ = readU64(base_ + 56);
        // The key table is compared with what remains after the data, since adding two sizes from
        // a damaged header could overflow.
        if (shift_ < kMinShift || shift_ > kMaxShift || firstTrack_ < 1 || lastTrack_ < firstTrack_ ||
            hashCount_ > kHashSpace || dataBytes_ > size_ || keyBytes_ > size_ - dataBytes_ ||
            (!keysApart_ && keyBytes_ != 0))
            corrupt("a damaged header");
        slots_ = kHashSpace >> shift_;
        width_ = std::max(dataBytes_, keyBytes_) <= UINT32_MAX ? 4 : 8;
        stride_ = keysApart_ ? 2 * width_ : width_;
        if (kHeaderBytes + dataBytes_ + keyBytes_ + stride_ * (slots_ + 1) != size_)
            corrupt("a damaged or truncated file");
        data_ = base_ + kHeaderBytes;
        if (keysApart_) {
            keys_ = data_ + dataBytes_;
        } else {
            keys_ = data_;
            // In version 3 the key entries lie in the data, so keyStart values are bounded by its
            // size and slotAt can use one check for both layouts.
            keyBytes_ = dataBytes_;
        }
        directory_ = data_ + dataBytes_ + (keysApart_ ? keyBytes_ : 0);
        lastPair_ = base_ + size_ - 8;
        // Only the two ends are checked here, which keeps opening cheap; slotAt checks the entries
        // between them as they are used.
        if (keyStart(0) != 0 || keyStart(slots_) != keyBytes_ ||
            (keysApart_ && (postingStart(0) != 0 || postingStart(slots_) != dataBytes_)))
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

void SegmentReader::releasePostingPages() const
{
    // Whole pages inside the postings only: the directory and key tables
    // around them serve every query.
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The start is rounded up and the end down. With 4096-byte pages and 10000 bytes of postings
    // after the header, only bytes 4096 to 8191 of the file are released; postings that fill no
    // whole page release nothing.
    const auto from = (reinterpret_cast<uintptr_t>(data_) + page - 1) & ~(page - 1);
    const auto to = (reinterpret_cast<uintptr_t>(data_) + dataBytes_) & ~(page - 1);
    if (to > from)
        ::madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
}

void SegmentReader::corrupt(const char *what) const
{
    throw StoreError(path_ + ": " + what + " (the index is damaged; rebuild it)");
}

bool SegmentReader::slotAt(uint64_t slot, Slot &s) const
{
    const uint64_t lo = keyStart(slot);
    const uint64_t hi = keyStart(slot + 1);
    if (lo > hi || hi > keyBytes_)
        corrupt("a damaged directory");
    s.keys = keys_ + lo;
    s.keysEnd = keys_ + hi;
    if (keysApart_) {
        s.postings = postingStart(slot);
        s.postingsEnd = postingStart(slot + 1);
        // A slot has a key entry exactly when it has postings, so one being empty without the
        // other means damage.
        if (s.postings > s.postingsEnd || s.postingsEnd > dataBytes_ || (lo == hi) != (s.postings == s.postingsEnd))
            corrupt("a damaged directory");
    } else {
        s.postingsEnd = hi;
    }
    return lo != hi;
}

// Leaves the cursor with no hashes left when the slot is empty, which makes next move on to the
// following slot.
bool SegmentReader::openSlot(uint64_t slot, Cursor &c) const
{
    Slot s;
    c.slot = slot;
    c.low = 0;
    c.left = 0;
    c.firstInSlot = true;
    if (!slotAt(slot, s))
        return false;
    c.header = s.keys;
    c.headerEnd = s.keysEnd;
    if (!varint(c.header, c.headerEnd, c.left) || c.left == 0 || c.left > (uint64_t{1} << shift_))
        corrupt("a damaged slot");
    if (!keysApart_) {
        // The postings follow the key entry: find where it ends.
        const unsigned char *p = c.header;
        // Walks the entries without using their values, only to learn where the postings begin;
        // headerEnd then shrinks from the slot's end to that place.
        for (uint64_t i = 0; i < c.left; ++i) {
            uint64_t entry = 0, bytes = 0;
            if (!varint(p, c.headerEnd, entry) || !varint(p, c.headerEnd, bytes))
                corrupt("a damaged slot");
        }
        c.headerEnd = p;
        s.postings = static_cast<uint64_t>(p - data_);
    }
    c.postingAt = s.postings;
    c.postingEnd = s.postingsEnd;
    return true;
}

bool SegmentReader::next(Cursor &c) const
{
    // Passes over empty slots. At the end the cursor stays on the last slot, so further calls
    // return false again.
    while (c.left == 0) {
        const uint64_t slot = c.started ? c.slot + 1 : 0;
        if (slot >= slots_)
            return false;
        c.started = true;
        openSlot(slot, c);
    }
    uint64_t entry = 0, bytes = 0;
    if (!varint(c.header, c.headerEnd, entry) || !varint(c.header, c.headerEnd, bytes))
        corrupt("a damaged slot");
    const uint64_t delta = entry & ((uint64_t{1} << shift_) - 1), count = (entry >> shift_) + 1;
    // A posting takes at least one byte, so a larger count cannot be true.
    if (bytes == 0 || count > bytes)
        corrupt("a damaged slot");
    const uint64_t low = uint64_t{c.low} + delta;
    // Only the first hash of a slot may have a difference of zero, its low bits being counted from
    // 0; later it would repeat a hash.
    if (low >= (uint64_t{1} << shift_) || (delta == 0 && !c.firstInSlot))
        corrupt("a damaged slot");
    c.firstInSlot = false;
    c.low = static_cast<uint32_t>(low);
    c.hash = static_cast<uint32_t>((c.slot << shift_) | low);
    c.at = {c.postingAt, c.postingAt + bytes, count};
    if (c.at.end > c.postingEnd)
        corrupt("damaged posting lengths");
    c.postingAt = c.at.end;
    --c.left;
    // A slot's key entry and postings end together.
    if (c.left == 0 && (c.header != c.headerEnd || c.postingAt != c.postingEnd))
        corrupt("damaged posting lengths");
    return true;
}

bool SegmentReader::find(uint32_t hash, HashPostings &where) const
{
    Slot s;
    return locate(hash, s) && findLocated(hash, s, where);
}

bool SegmentReader::findLocated(uint32_t hash, const Located &s, HashPostings &where) const
{
    const unsigned char *p = s.keys;
    uint64_t left = 0;
    if (!varint(p, s.keysEnd, left) || left == 0 || left > (uint64_t{1} << shift_))
        corrupt("a damaged slot");
    const uint32_t wanted = hash & ((1u << shift_) - 1);
    uint64_t low = 0, offset = 0;
    bool found = false;
    for (uint64_t i = 0; i < left; ++i) {
        uint64_t entry = 0, bytes = 0;
        if (!varint(p, s.keysEnd, entry) || !varint(p, s.keysEnd, bytes))
            corrupt("a damaged slot");
        const uint64_t delta = entry & ((uint64_t{1} << shift_) - 1), count = (entry >> shift_) + 1;
        if ((i > 0 && delta == 0) || bytes == 0 || count > bytes)
            corrupt("a damaged slot");
        low += delta;
        // Sums the bytes of the hashes before the wanted one: after entries of 6 and 9 bytes, a
        // third of 4 lies at 15 to 19. Once found, version 3 keeps walking only to bring p to the
        // entry's end.
        if (found || low < wanted) {
            if (!found)
                offset += bytes;
            continue;
        }
        // Low bits ascend, so passing the wanted value proves that the hash is absent.
        if (low > wanted)
            return false;
        where = {offset, offset + bytes, count};
        found = true;
        // Where the postings start is known: the rest of the entry need
        // not be read. In version 3 it is known only at the entry's end.
        if (keysApart_)
            break;
    }
    if (!found)
        return false;
    // In version 3 the loop has run through the whole key entry, so p stands on the slot's first
    // posting.
    const uint64_t postingsAt = keysApart_ ? s.postings : static_cast<uint64_t>(p - data_);
    where.begin += postingsAt;
    where.end += postingsAt;
    if (where.end > s.postingsEnd)
        corrupt("a damaged slot");
    return true;
}

} // namespace sonmark::index
