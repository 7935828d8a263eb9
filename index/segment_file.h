// One immutable file of postings: every record of a run of tracks, grouped
// by hash, each hash's postings delta-coded in (track, frame) order.
//
// Layout (little-endian), version 4:
//   header      magic, version, slot shift, counts, track range, bytes of
//               the key table (64 bytes)
//   postings    one run per slot (the hashes whose value >> shift is the
//               slot), in slot order: the postings of the slot's hashes in
//               hash order. A posting is varint(track - previous track)
//               followed by varint(frame) when the track changed or
//               varint(frame - previous frame) when not; the first track is
//               counted from firstTrack - 1. A hash with more than
//               kPostingsPerBlock postings is cut into blocks of that many
//               (the last may be shorter), led by a table of
//               varint(the block's first track - the previous block's,
//               the first counted from firstTrack - 1) and varint(its bytes)
//               (the last block's bytes are what is left); a block's first
//               posting is varint(frame) alone, its track being the table's.
//   key table   one entry per slot, in slot order: varint(number of hashes),
//               then for each hash varint(its low bits minus the previous
//               hash's, the first counted from 0) with (its number of
//               postings - 1) shifted above them, and varint(bytes of its
//               postings)
//   directory   (slots + 1) pairs of u32 (u64 when the postings or the key
//               table pass 4 GB): where each slot's key entry starts in the
//               key table, and where its postings start
//
// A lookup finds a hash through the directory and its slot's key entry
// (about eight hashes, a few bytes each), which give its postings' count
// and place without reading them; the key table holds nothing else, so the
// finds of a query stay within a few megabytes however large the postings.
// It then decodes only that hash's postings, or of a long hash only the
// blocks that can hold the tracks asked for: each posting it needs is read
// once. The file is mapped, so a reader's memory holds only the pages its
// queries touch.
//
// Version 3 (the index layout before this one) kept each slot's key entry
// in front of its postings and a directory of u32 (u64) slot starts; it is
// still read, and SegmentWriter can write it (for tests of old indexes).
#ifndef SONMARK_INDEX_SEGMENT_FILE_H
#define SONMARK_INDEX_SEGMENT_FILE_H

#include "index/fingerprint_store.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace sonmark::index {

// Every hash of the library is below 2^22.
inline constexpr uint32_t kHashSpace = 1u << 22;

// Postings per block of a long hash: a lookup of a few tracks decodes about
// one block per track, and the table costs some 3 bytes per block.
inline constexpr uint64_t kPostingsPerBlock = 32;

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
// The payload of a varint of at most 4 bytes in the low bytes of x (the
// bytes above it zero).
inline uint64_t shortVarintValue(uint64_t x)
{
    return (x & 0x7F) | (x >> 1 & 0x3F80) | (x >> 2 & 0x1FC000) | (x >> 3 & 0xFE00000);
}

// Two varints at p, decoded without a branch per byte when both end within
// the next 8 bytes, at most 4 bytes each, and before `end`; false otherwise
// (the caller then decodes them one byte at a time). Reads 8 bytes at p:
// the caller makes sure they lie in the mapping. Always inlined: it is the
// inner step of every posting decoded, and a call per posting costs more
// than the decoding.
[[gnu::always_inline]] inline bool varintPair(const unsigned char *&p, const unsigned char *end, uint64_t &a, uint64_t &b)
{
    if constexpr (std::endian::native != std::endian::little)
        return false;
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const uint64_t stops = ~w & 0x8080808080808080ull;  // the last byte of each varint
    const uint64_t second = stops & (stops - 1);
    if (second == 0)
        return false;
    const int firstBytes = (std::countr_zero(stops) + 1) / 8;
    const int bothBytes = (std::countr_zero(second) + 1) / 8;
    if (firstBytes > 4 || bothBytes - firstBytes > 4 || bothBytes > end - p)
        return false;
    a = shortVarintValue(w & (~uint64_t{0} >> (64 - 8 * firstBytes)));
    b = shortVarintValue((w >> (8 * firstBytes)) & (~uint64_t{0} >> (64 - 8 * (bothBytes - firstBytes))));
    p += bothBytes;
    return true;
}
} // namespace segment_detail

struct SegmentPosting {
    uint32_t hash = 0;
    int64_t track = 0;
    uint32_t frame = 0;
};

// The version a writer writes unless told otherwise, and the oldest a
// reader reads.
inline constexpr uint32_t kSegmentVersion = 4, kOldestSegmentVersion = 3;

// Writes a segment from postings sorted by (hash, track, frame) without
// repeats. expectedHashes (distinct hashes, roughly) sizes the directory.
// Durable on return from finish (the file and its contents are synced).
// Throws StoreError.
class SegmentWriter {
public:
    SegmentWriter(const std::string &path, int64_t firstTrack, int64_t lastTrack, uint64_t expectedHashes,
                  uint32_t version = kSegmentVersion);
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
    bool keysApart_;  // version 4: key entries in a table of their own
    // Where each slot begun so far starts: its key entry, its postings (in
    // version 3 only the latter, the key entry leading them).
    std::vector<std::pair<uint64_t, uint64_t>> slotStarts_;
    std::string keys_;  // the key table, written after the postings
    // The slot being written: its hashes' low bits and posting bytes, and
    // the postings of the hash being written.
    int64_t slot_ = -1;
    std::vector<std::pair<uint32_t, std::pair<size_t, size_t>>> slotHashes_;  // low bits, (bytes, postings)
    std::string slotPostings_;
    size_t hashStart_ = 0;
    int64_t currentHash_ = -1;
    std::string buffer_;
    uint64_t written_ = 0;  // data bytes already on disk
    uint64_t hashCount_ = 0, postingCount_ = 0;
    std::vector<std::pair<int64_t, uint32_t>> hashPostings_;  // of the hash being written
    std::string block_;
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
    uint32_t version() const { return version_; }
    const std::string &path() const { return path_; }

    // Where a hash's postings lie in the data, and how many there are.
    struct HashPostings {
        uint64_t begin = 0, end = 0, count = 0;
    };
    // False when the segment holds no posting of `hash`.
    bool find(uint32_t hash, HashPostings &where) const;
    // The same in two steps, for a run of finds: locate reads the
    // directory and asks for the slot's key entry, findLocated reads the
    // entry. A batch of hashes located first, then read, has the misses of
    // each step overlap instead of each find waiting on two in turn.
    struct Located {
        const unsigned char *keys = nullptr, *keysEnd = nullptr;
        uint64_t postings = 0, postingsEnd = 0;  // in version 3 known only once its keys are read
    };
    bool locate(uint32_t hash, Located &slot) const
    {
        if (hash >= kHashSpace || !slotAt(hash >> shift_, slot))
            return false;
        __builtin_prefetch(slot.keys);
        return true;
    }
    bool findLocated(uint32_t hash, const Located &slot, HashPostings &where) const;
    // A hint for a run of finds: the directory entry of a hash to locate
    // soon.
    void prefetchDirectory(uint32_t hash) const
    {
        __builtin_prefetch(directory_ + stride_ * ((hash & (kHashSpace - 1)) >> shift_));
    }
    // The postings of a rare hash span a few cache lines: all of them (up
    // to a limit) are asked for, not only the first.
    void prefetchPostings(const HashPostings &where) const
    {
        constexpr uint64_t kLine = 64, kMostLines = 8;
        const uint64_t end = std::min(where.end, where.begin + kLine * kMostLines);
        for (uint64_t at = where.begin & ~(kLine - 1); at < end; at += kLine)
            __builtin_prefetch(data_ + at);
    }

    // sink(track, frame) for every posting of `hash`, in (track, frame) order.
    template <class Sink>
    void forEach(uint32_t hash, Sink &&sink) const
    {
        HashPostings where;
        if (find(hash, where))
            decode(where, sink);
    }
    template <class Sink>
    void decode(const HashPostings &where, Sink &sink) const
    {
        decodeTracks(where, {}, sink);
    }
    // sink(track, frame) for the postings of the given tracks (ascending;
    // empty: every track), reading only the blocks that can hold them.
    template <class Sink>
    void decodeTracks(const HashPostings &where, std::span<const int64_t> tracks, Sink &sink) const;

    // Every hash in ascending order, for merges: a cursor starts before the
    // first; next() moves to the following hash (false past the last).
    struct Cursor {
        bool started = false, firstInSlot = true;
        uint64_t slot = 0;
        const unsigned char *header = nullptr, *headerEnd = nullptr;  // of the key entry
        uint64_t left = 0;         // hashes of the slot not yet visited
        uint64_t postingAt = 0;    // where the next hash's postings start
        uint64_t postingEnd = 0;   // where the slot's postings end
        uint32_t low = 0;
        uint32_t hash = 0;
        HashPostings at;
    };
    bool next(Cursor &c) const;
    template <class Sink>
    void forEachAt(const Cursor &c, Sink &&sink) const
    {
        decode(c.at, sink);
    }

    // A merge reads the whole file in order: let the kernel read ahead
    // (lookups leave it off, as they touch scattered pages).
    void willReadInOrder() const;
    // Lets the postings' pages this process has read go from its resident
    // set: they stay in the page cache, and a later read maps them again.
    void releasePostingPages() const;

    [[noreturn]] void corrupt(const char *what) const;

private:
    // A slot's key entry and postings, their bounds checked.
    using Slot = Located;
    bool slotAt(uint64_t slot, Slot &s) const;
    bool openSlot(uint64_t slot, Cursor &c) const;
    uint64_t directoryValue(const unsigned char *at) const
    {
        return width_ == 4 ? segment_detail::readU32(at) : segment_detail::readU64(at);
    }
    // Where a slot's key entry starts: in the key table (version 4), or in
    // the data, where its postings follow it (version 3).
    uint64_t keyStart(uint64_t slot) const { return directoryValue(directory_ + stride_ * slot); }
    uint64_t postingStart(uint64_t slot) const { return directoryValue(directory_ + stride_ * slot + width_); }
    // Decodes exactly `count` postings from [p, stop): the first is of
    // `track` and gives its frame alone (blockStart), or its track follows
    // `track`; no track passes `lastTrack`. sink only for tracks wanted.
    template <class Sink>
    void decodeRun(const unsigned char *p, const unsigned char *stop, int64_t track, bool blockStart, uint64_t count,
                   int64_t lastTrack, std::span<const int64_t> tracks, Sink &sink) const;
    std::string path_;
    const unsigned char *base_ = nullptr;
    uint64_t size_ = 0;
    uint32_t shift_ = 0;
    uint64_t slots_ = 0;
    uint64_t hashCount_ = 0, postingCount_ = 0, dataBytes_ = 0;
    int64_t firstTrack_ = 0, lastTrack_ = 0;
    uint32_t version_ = 0;
    bool keysApart_ = true;  // version 4
    uint64_t width_ = 8, stride_ = 16;  // of a directory value, of a slot's entry
    uint64_t keyBytes_ = 0;
    const unsigned char *data_ = nullptr, *directory_ = nullptr;
    const unsigned char *keys_ = nullptr;  // the key table (version 3: the data)
    // The last byte from which 8 bytes can be read inside the file.
    const unsigned char *lastPair_ = nullptr;
};

template <class Sink>
void SegmentReader::decodeRun(const unsigned char *p, const unsigned char *stop, int64_t track, bool blockStart,
                              uint64_t count, int64_t lastTrack, std::span<const int64_t> tracks, Sink &sink) const
{
    uint64_t frame = 0;
    size_t wanted = 0;  // the first of `tracks` not below the current track
    for (uint64_t i = 0; i < count; ++i) {
        if (i == 0 && blockStart) {
            if (!segment_detail::varint(p, stop, frame))
                corrupt("a posting ends early");
        } else {
            uint64_t dt = 0, df = 0;
            if ((p > lastPair_ || !segment_detail::varintPair(p, stop, dt, df)) &&
                (!segment_detail::varint(p, stop, dt) || !segment_detail::varint(p, stop, df)))
                corrupt("a posting ends early");
            if (dt > static_cast<uint64_t>(lastTrack - track))
                corrupt("a track outside the segment's range");
            if (dt == 0 && (i == 0 || df == 0))
                corrupt("postings out of order");
            track += static_cast<int64_t>(dt);
            frame = dt ? df : frame + df;
        }
        if (frame > UINT32_MAX)
            corrupt("postings out of order");
        if (tracks.empty()) {
            sink(track, static_cast<uint32_t>(frame));
            continue;
        }
        while (wanted < tracks.size() && tracks[wanted] < track)
            ++wanted;
        if (wanted == tracks.size())
            return;  // no wanted track follows
        if (tracks[wanted] == track)
            sink(track, static_cast<uint32_t>(frame));
    }
    if (p != stop)
        corrupt("a posting count that does not match its bytes");
}

template <class Sink>
void SegmentReader::decodeTracks(const HashPostings &where, std::span<const int64_t> tracks, Sink &sink) const
{
    const unsigned char *p = data_ + where.begin;
    const unsigned char *const stop = data_ + where.end;
    if (where.count <= kPostingsPerBlock) {
        decodeRun(p, stop, firstTrack_ - 1, false, where.count, lastTrack_, tracks, sink);
        return;
    }
    // The table first: where the blocks begin.
    const uint64_t blocks = (where.count + kPostingsPerBlock - 1) / kPostingsPerBlock;
    const unsigned char *t = p;
    for (uint64_t k = 0; k < blocks; ++k) {
        uint64_t v = 0;
        if (!segment_detail::varint(t, stop, v) || (k + 1 < blocks && !segment_detail::varint(t, stop, v)))
            corrupt("a damaged block table");
    }
    const unsigned char *block = t;
    int64_t first = firstTrack_ - 1;
    size_t wanted = 0;
    // The blocks of the tracks asked for lie apart, each likely a cache
    // miss: their places come from the table, so all of them (up to a
    // batch) are asked for before the first is decoded, and their misses
    // overlap instead of following one another.
    struct Wanted {
        const unsigned char *at;
        uint64_t bytes, count;
        int64_t first, last;
        size_t from;  // the first of `tracks` not below `first`
    };
    constexpr size_t kBatch = 32;
    Wanted batch[kBatch];
    size_t pending = 0;
    const auto decodeBatch = [&] {
        for (size_t b = 0; b < pending; ++b)
            decodeRun(batch[b].at, batch[b].at + batch[b].bytes, batch[b].first, true, batch[b].count, batch[b].last,
                      tracks.subspan(batch[b].from), sink);
        pending = 0;
    };
    for (uint64_t k = 0; k < blocks; ++k) {
        uint64_t dFirst = 0, bytes = 0;
        segment_detail::varint(p, t, dFirst);  // read above
        if (k + 1 < blocks)
            segment_detail::varint(p, t, bytes);
        else
            bytes = static_cast<uint64_t>(stop - block);
        if ((k == 0 && dFirst == 0) || dFirst > static_cast<uint64_t>(lastTrack_ - first) ||
            bytes > static_cast<uint64_t>(stop - block))
            corrupt("a damaged block table");
        first += static_cast<int64_t>(dFirst);
        // A block ends at the track the next one starts with.
        int64_t last = lastTrack_;
        if (k + 1 < blocks) {
            const unsigned char *peek = p;
            uint64_t nextFirst = 0;
            segment_detail::varint(peek, t, nextFirst);
            if (nextFirst > static_cast<uint64_t>(lastTrack_ - first))
                corrupt("a damaged block table");
            last = first + static_cast<int64_t>(nextFirst);
        }
        const uint64_t count = k + 1 < blocks ? kPostingsPerBlock : where.count - k * kPostingsPerBlock;
        if (tracks.empty()) {
            decodeRun(block, block + bytes, first, true, count, last, tracks, sink);
        } else {
            while (wanted < tracks.size() && tracks[wanted] < first)
                ++wanted;
            if (wanted == tracks.size()) {
                decodeBatch();
                return;
            }
            if (tracks[wanted] <= last) {
                const auto from = static_cast<uint64_t>(block - data_);
                for (uint64_t at = from & ~uint64_t{63}; at < from + bytes; at += 64)
                    __builtin_prefetch(data_ + at);
                batch[pending++] = {block, bytes, count, first, last, wanted};
                if (pending == kBatch)
                    decodeBatch();
            }
        }
        block += bytes;
    }
    decodeBatch();
    if (block != stop)
        corrupt("a damaged block table");
}

} // namespace sonmark::index

#endif
