// Compact postings: the records of one hash bucket as a byte string.
//
// A bucket holds every record whose hash shares its high bits (the hash
// shifted right by kBucketBits). Each entry is (track, key) with
// key = frame << kBucketBits | low bits of the hash, ordered by track, then
// key. Entries are written as two unsigned LEB128 varints: the track id minus
// the previous entry's track, then either the key (first entry of a track)
// or the key minus the previous key (same track). A track added after all
// others is appended at the end without touching the entries before it.
#ifndef SONMARK_INDEX_POSTING_CODEC_H
#define SONMARK_INDEX_POSTING_CODEC_H

#include <cstdint>
#include <climits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonmark::index {

// 64 hashes per bucket: the low 6 bits are the anchor-target frame distance
// and one bit of the bin offset, so a bucket holds the records of one anchor
// bin and one pair of neighbouring bin offsets. Fewer, fuller buckets keep
// the per-row overhead of the store small; more buckets make a lookup decode
// less. A bitmask of 64 bits selects the wanted hashes of one bucket.
inline constexpr int kBucketBits = 6;
inline constexpr uint32_t kBucketLowMask = (1u << kBucketBits) - 1;

struct PostingEntry {
    int64_t track = 0;
    uint64_t key = 0;  // frame << kBucketBits | (hash & kBucketLowMask)
    friend bool operator==(const PostingEntry &, const PostingEntry &) = default;
};

inline uint32_t bucketOf(uint32_t hash) { return hash >> kBucketBits; }
inline uint64_t entryKey(uint32_t frame, uint32_t hash)
{
    return (static_cast<uint64_t>(frame) << kBucketBits) | (hash & kBucketLowMask);
}

// Appends the entries (ordered by track then key, all tracks above
// lastTrack) to out. lastTrack is the track of the last entry already in out,
// or 0 when out is empty. Returns the new last track.
int64_t appendPostings(std::string &out, int64_t lastTrack, std::span<const PostingEntry> entries);

namespace detail {
bool getVarint(std::span<const unsigned char> bytes, size_t &pos, uint64_t &v);
}

// Calls visit(entry) for every entry in order; false when the bytes are
// malformed (entries before the fault have been visited).
template <typename Visit>
bool forEachPosting(std::span<const unsigned char> bytes, Visit &&visit)
{
    size_t pos = 0;
    int64_t track = 0;
    uint64_t key = 0;
    while (pos < bytes.size()) {
        uint64_t dt = 0, dk = 0;
        if (!detail::getVarint(bytes, pos, dt) || !detail::getVarint(bytes, pos, dk))
            return false;
        if ((dt == 0 && track == 0) || dt > static_cast<uint64_t>(INT64_MAX - track))
            return false;  // track ids start at 1 and stay positive
        track += static_cast<int64_t>(dt);
        key = (dt != 0) ? dk : key + dk;
        visit(PostingEntry{track, key});
    }
    return true;
}

// Decodes a whole bucket; nullopt when the bytes are malformed.
std::optional<std::vector<PostingEntry>> decodePostings(std::span<const unsigned char> bytes);

// The track of the last entry, 0 for an empty bucket; nullopt when malformed.
std::optional<int64_t> lastTrackOf(std::span<const unsigned char> bytes);

} // namespace sonmark::index

#endif
