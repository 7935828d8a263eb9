// The two-step lookup (posting_lookup.h) over the packed rows a server
// sends for a lookup's hashes. Counts come first and cost little: a row of a single hash is
// counted from its bytes without decoding (two varints per entry), and only
// the shared buckets, which are short, are decoded up front. The postings of
// single-hash rows, most of a query's, are decoded when the matcher asks for
// them, and handed out only for the tracks it names.
#ifndef SONMARK_INDEX_PACKED_LOOKUP_H
#define SONMARK_INDEX_PACKED_LOOKUP_H

#include "index/posting_lookup.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

namespace sonmark::index {

// One packed row of a reply: its bucket and its bytes.
struct PackedRowView {
    int32_t bucket = 0;
    std::span<const unsigned char> entries;
};

class PackedLookup;

// The same lookup built row by row while a reply streams in: add() each row
// of a visible batch as it arrives (the shared rows are decoded there and
// then, the bytes of single-hash rows kept), then finish(). removed must be
// complete before the first row.
class PackedLookupBuilder {
public:
    PackedLookupBuilder(std::span<const uint32_t> hashes, std::unordered_set<int64_t> removed,
                        std::function<void(int32_t bucket)> onMalformed);
    ~PackedLookupBuilder();
    PackedLookupBuilder(const PackedLookupBuilder &) = delete;
    PackedLookupBuilder &operator=(const PackedLookupBuilder &) = delete;

    // The row's bytes are needed only during the call.
    void add(const PackedRowView &row);
    std::unique_ptr<PostingLookup> finish();

private:
    std::unique_ptr<PackedLookup> lookup_;
};

// rows: the rows of the visible batches only; removed: tracks to leave out.
// onMalformed is called
// (and must throw) with the bucket of a row whose bytes do not decode.
std::unique_ptr<PostingLookup> packedLookup(std::span<const uint32_t> hashes, std::vector<PackedRowView> rows,
                                            std::unordered_set<int64_t> removed,
                                            std::function<void(int32_t bucket)> onMalformed);

} // namespace sonmark::index

#endif
