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
    std::sort(postings.begin(), postings.end(), [](const PackedPosting &a, const PackedPosting &b) {
        if (a.hash != b.hash)
            return a.hash < b.hash;
        return a.track != b.track ? a.track < b.track : a.frame < b.frame;
    });
    std::vector<PackedRow> rows;
    std::vector<PostingEntry> entries;  // of the shared bucket being filled
    int32_t shared = -1;
    const auto flushShared = [&] {
        if (entries.empty())
            return;
        std::sort(entries.begin(), entries.end(), [](const PostingEntry &a, const PostingEntry &b) {
            return a.track != b.track ? a.track < b.track : a.key < b.key;
        });
        PackedRow row{shared, {}};
        appendPostings(row.entries, 0, entries);
        rows.push_back(std::move(row));
        entries.clear();
    };
    const uint64_t low = (uint64_t{1} << shift) - 1;
    std::vector<PostingEntry> solo;
    for (size_t i = 0; i < postings.size();) {
        const uint32_t hash = postings[i].hash;
        size_t end = i;
        while (end < postings.size() && postings[end].hash == hash)
            ++end;
        if (shift > 0 && end - i >= kSoloPostings) {
            // In (track, frame) order already: the key of shift 0 is the frame.
            solo.clear();
            for (; i < end; ++i)
                solo.push_back({postings[i].track, postings[i].frame});
            PackedRow row{packedBucket(hash, 0), {}};
            appendPostings(row.entries, 0, solo);
            rows.push_back(std::move(row));
            continue;
        }
        const int32_t bucket = packedBucket(hash, shift);
        if (bucket != shared) {
            flushShared();
            shared = bucket;
        }
        for (; i < end; ++i)
            entries.push_back({postings[i].track, (uint64_t{postings[i].frame} << shift) | (hash & low)});
    }
    flushShared();
    return rows;
}

} // namespace sonmark::index
