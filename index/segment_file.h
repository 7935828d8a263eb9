// One immutable file of postings: every record of a run of tracks, grouped
// by hash, each hash's postings delta-coded in (track, frame) order.
//
// Layout (little-endian):
//   header      magic, version, slot shift, counts, track range (64 bytes)
//   data        one block per slot (the hashes whose value >> shift is the
//               slot), in slot order: varint(number of hashes), then for
//               each hash varint(its low bits minus the previous hash's, the
//               first counted from 0) and varint(bytes of its postings), then
//               the postings of those hashes in order. A hash's postings are
//               varint(track - previous track) followed by varint(frame) when
//               the track changed or varint(frame - previous frame) when not;
//               the first track is counted from firstTrack - 1
//   directory   u64[slots + 1]: where each slot's block starts in the data
//
// A lookup finds a hash through its slot's block (about eight hashes, a
// few bytes each), then decodes only that hash's postings: each posting it
// needs is read once and nothing else is. The file is mapped, so a reader's
// memory holds only the pages its queries touch.
#ifndef SONMARK_INDEX_SEGMENT_FILE_H
#define SONMARK_INDEX_SEGMENT_FILE_H

#include "index/fingerprint_store.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sonmark::index {

// Every hash of the library is below 2^22.
inline constexpr uint32_t kHashSpace = 1u << 22;

namespace segment_detail {
inline uint32_t readU32(const unsigned char *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t readU64(const unsigned char *p)
{
    return uint64_t{readU32(p)} | uint64_t{readU32(p + 4)} << 32;
}
// One varint at p (below end); false when the bytes end early or it overflows.
inline bool varint(const unsigned char *&p, const unsigned char *end, uint64_t &v)
{
    if (p < end && *p < 0x80) {
        v = *p++;
        return true;
    }
    v = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        const unsigned char b = *p++;
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80))
            return true;
    }
    return false;
}
} // namespace segment_detail

struct SegmentPosting {
    uint32_t hash = 0;
    int64_t track = 0;
    uint32_t frame = 0;
};

// Writes a segment from postings sorted by (hash, track, frame) without
// repeats. expectedHashes (distinct hashes, roughly) sizes the directory.
// Durable on return from finish (the file and its contents are synced).
// Throws StoreError.
class SegmentWriter {
public:
    SegmentWriter(const std::string &path, int64_t firstTrack, int64_t lastTrack, uint64_t expectedHashes);
    ~SegmentWriter();
    SegmentWriter(const SegmentWriter &) = delete;
    SegmentWriter &operator=(const SegmentWriter &) = delete;

    // Postings arrive in (hash, track, frame) order.
    void add(uint32_t hash, int64_t track, uint32_t frame);
    // Writes the directory and syncs; returns the file's size.
    uint64_t finish();
    uint64_t postings() const { return postingCount_; }

private:
    void endHash();
    void endSlot();
    void flushBuffer();
    std::string path_;
    int fd_ = -1;
    int64_t firstTrack_, lastTrack_;
    uint32_t shift_;
    std::vector<uint64_t> slotStarts_;  // one per slot begun so far
    // The slot being written: its hashes' low bits and posting bytes, and
    // the postings of the hash being written.
    int64_t slot_ = -1;
    std::vector<std::pair<uint32_t, size_t>> slotHashes_;
    std::string slotPostings_;
    size_t hashStart_ = 0;
    int64_t currentHash_ = -1;
    std::string buffer_;
    uint64_t written_ = 0;  // data bytes already on disk
    uint64_t hashCount_ = 0, postingCount_ = 0;
    int64_t prevTrack_ = 0;
    uint32_t prevFrame_ = 0;
};

// A mapped segment. Validates its structure when opened; a lookup checks
// every value it decodes, so a damaged file gives StoreError, never a
// wrong read.
class SegmentReader {
public:
    explicit SegmentReader(const std::string &path);
    ~SegmentReader();
    SegmentReader(const SegmentReader &) = delete;
    SegmentReader &operator=(const SegmentReader &) = delete;

    int64_t firstTrack() const { return firstTrack_; }
    int64_t lastTrack() const { return lastTrack_; }
    uint64_t hashCount() const { return hashCount_; }
    uint64_t postingCount() const { return postingCount_; }
    uint64_t fileBytes() const { return size_; }
    const std::string &path() const { return path_; }

    // sink(track, frame) for every posting of `hash`, in (track, frame) order.
    template <class Sink>
    void forEach(uint32_t hash, Sink &&sink) const
    {
        uint64_t begin = 0, end = 0;
        if (find(hash, begin, end))
            decode(begin, end, sink);
    }

    // Every hash in ascending order, for merges: a cursor starts before the
    // first; next() moves to the following hash (false past the last).
    struct Cursor {
        bool started = false, firstInSlot = true;
        uint64_t slot = 0;
        const unsigned char *header = nullptr, *headerEnd = nullptr;
        uint64_t left = 0;         // hashes of the slot not yet visited
        uint64_t postingAt = 0;    // where the next hash's postings start
        uint32_t low = 0;
        uint32_t hash = 0;
        uint64_t begin = 0, end = 0;
    };
    bool next(Cursor &c) const;
    template <class Sink>
    void forEachAt(const Cursor &c, Sink &&sink) const
    {
        decode(c.begin, c.end, sink);
    }

    // A merge reads the whole file in order: let the kernel read ahead
    // (lookups leave it off, as they touch scattered pages).
    void willReadInOrder() const;

    [[noreturn]] void corrupt(const char *what) const;

private:
    bool find(uint32_t hash, uint64_t &begin, uint64_t &end) const;
    // The block of a slot: [first, last) in the data, and its header read.
    bool openSlot(uint64_t slot, Cursor &c) const;
    template <class Sink>
    void decode(uint64_t begin, uint64_t end, Sink &sink) const;
    std::string path_;
    const unsigned char *base_ = nullptr;
    uint64_t size_ = 0;
    uint32_t shift_ = 0;
    uint64_t slots_ = 0;
    uint64_t hashCount_ = 0, postingCount_ = 0, dataBytes_ = 0;
    int64_t firstTrack_ = 0, lastTrack_ = 0;
    const unsigned char *data_ = nullptr, *directory_ = nullptr;
};

template <class Sink>
void SegmentReader::decode(uint64_t begin, uint64_t end, Sink &sink) const
{
    const unsigned char *p = data_ + begin;
    const unsigned char *const stop = data_ + end;
    int64_t track = firstTrack_ - 1;
    uint64_t frame = 0;
    bool first = true;
    while (p < stop) {
        uint64_t dt = 0, df = 0;
        if (!segment_detail::varint(p, stop, dt) || !segment_detail::varint(p, stop, df))
            corrupt("a posting ends early");
        if (dt > static_cast<uint64_t>(lastTrack_ - track))
            corrupt("a track outside the segment's range");
        track += static_cast<int64_t>(dt);
        frame = dt ? df : frame + df;
        if ((dt == 0 && (first || df == 0)) || frame > UINT32_MAX)
            corrupt("postings out of order");
        first = false;
        sink(track, static_cast<uint32_t>(frame));
    }
}

} // namespace sonmark::index

#endif
