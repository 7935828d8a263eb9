// Postings packed into rows for a server store: the records of one batch
// grouped by hash bucket, one byte string of delta-coded varints per bucket
// (posting_codec.h).
//
// A batch chooses how many hashes share a bucket (2^shift) from its size, so
// that a row holds a few dozen entries: a small batch (one track) then makes
// about a thousand rows instead of one per record, and a large merged batch
// makes buckets of one to four hashes, so that a lookup decodes little
// beyond what it asked for. The bucket number carries its shift in its high
// bits (shift << 22 | hash >> shift): buckets of different batches never
// collide, and the bucket alone says which hashes a row holds.
//
// A hash with many postings in a batch gets a row of its own (a bucket of
// shift 0, whatever the batch's shift): the hashes a query asks for are
// mostly the common ones, and in a shared bucket a lookup would fetch and
// decode the postings of every other common hash beside them.
#ifndef SONMARK_INDEX_PACKED_POSTINGS_H
#define SONMARK_INDEX_PACKED_POSTINGS_H

#include "index/posting_codec.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sonmark::index {

inline constexpr int kPackedHashBits = 22;  // hashes are below 2^22
inline constexpr int kLargestShift = 12;
inline constexpr uint32_t kPackedHashMask = (1u << kPackedHashBits) - 1;

// The shift for a batch of this many records.
int packedShiftFor(uint64_t records);

inline int32_t packedBucket(uint32_t hash, int shift)
{
    return static_cast<int32_t>((static_cast<uint32_t>(shift) << kPackedHashBits) | ((hash & kPackedHashMask) >> shift));
}
inline int packedShiftOf(int32_t bucket)
{
    return static_cast<int>(static_cast<uint32_t>(bucket) >> kPackedHashBits);
}

struct PackedPosting {
    uint32_t hash = 0;
    uint32_t frame = 0;
    int64_t track = 0;
};

struct PackedRow {
    int32_t bucket = 0;
    std::string entries;
};

// A hash with at least this many postings in a batch has a row of its own.
inline constexpr size_t kSoloPostings = 32;

// Sorts the postings and packs them into one row per bucket, the hashes
// with kSoloPostings or more into one row each at shift 0.
std::vector<PackedRow> packPostings(std::vector<PackedPosting> &postings, int shift);

// Calls visit(hash, track, frame) for every posting of a row; false when
// the bucket or the bytes are malformed.
template <typename Visit>
bool forEachPackedPosting(int32_t bucket, std::span<const unsigned char> bytes, Visit &&visit)
{
    const int shift = packedShiftOf(bucket);
    if (bucket < 0 || shift > kLargestShift)
        return false;
    const uint32_t base = (static_cast<uint32_t>(bucket) & kPackedHashMask) << shift;
    if (base > kPackedHashMask)
        return false;
    const uint64_t low = (uint64_t{1} << shift) - 1;
    return forEachPosting(bytes, [&](const PostingEntry &e) {
        visit(base | static_cast<uint32_t>(e.key & low), e.track, static_cast<uint32_t>(e.key >> shift));
    });
}

} // namespace sonmark::index

#endif
