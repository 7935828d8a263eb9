#include "index/packed_postings.h"

#include <algorithm>
#include <bit>

namespace sonmark::index {
namespace {

// About this many entries per row: the row's own cost in the server (some
// 50 bytes with its index entry) stays near one byte per record, and a
// lookup decodes a few dozen entries per hash it asks for at most.
constexpr uint64_t kEntriesPerRow = 48;

} // namespace

int packedShiftFor(uint64_t records)
{
    // Buckets wanted: records / kEntriesPerRow; there are 2^(22 - shift).
    const uint64_t buckets = std::max<uint64_t>(1, records / kEntriesPerRow);
    const int bits = std::bit_width(buckets) - 1;  // floor(log2(buckets))
    return std::clamp(kPackedHashBits - bits, 0, kLargestShift);
}

std::vector<PackedRow> packPostings(std::vector<PackedPosting> &postings, int shift)
{
    const uint64_t low = (uint64_t{1} << shift) - 1;
    const auto key = [&](const PackedPosting &p) { return (uint64_t{p.frame} << shift) | (p.hash & low); };
    std::sort(postings.begin(), postings.end(), [&](const PackedPosting &a, const PackedPosting &b) {
        const int32_t ba = packedBucket(a.hash, shift), bb = packedBucket(b.hash, shift);
        if (ba != bb)
            return ba < bb;
        if (a.track != b.track)
            return a.track < b.track;
        return key(a) < key(b);
    });
    std::vector<PackedRow> rows;
    std::vector<PostingEntry> entries;
    for (size_t i = 0; i < postings.size();) {
        const int32_t bucket = packedBucket(postings[i].hash, shift);
        entries.clear();
        for (; i < postings.size() && packedBucket(postings[i].hash, shift) == bucket; ++i)
            entries.push_back({postings[i].track, key(postings[i])});
        PackedRow row{bucket, {}};
        appendPostings(row.entries, 0, entries);
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace sonmark::index
