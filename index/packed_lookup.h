// The two-step lookup (posting_lookup.h) over packed rows a server sent in
// one reply. Counts come first and cost little: a row of a single hash is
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

// One packed row of a reply: its bucket and its bytes, which must outlive
// the lookup (the reply is kept alive beside it).
struct PackedRowView {
    int32_t bucket = 0;
    std::span<const unsigned char> entries;
};

class PackedLookup;

// The same lookup built row by row while a reply streams in: add() each row
// of a visible batch as it arrives (the shared rows are decoded there and
// then), then finish(). removed must be complete before the first row.
class PackedLookupBuilder {
public:
    PackedLookupBuilder(std::span<const uint32_t> hashes, std::unordered_set<int64_t> removed,
                        std::function<void(int32_t bucket)> onMalformed);
    ~PackedLookupBuilder();
    PackedLookupBuilder(const PackedLookupBuilder &) = delete;
    PackedLookupBuilder &operator=(const PackedLookupBuilder &) = delete;

    // The row's bytes must outlive the lookup: keepAlive of finish() owns them.
    void add(const PackedRowView &row);
    std::unique_ptr<PostingLookup> finish(std::shared_ptr<void> keepAlive);

private:
    std::unique_ptr<PackedLookup> lookup_;
};

// rows: the rows of the visible batches only; removed: tracks to leave out.
// keepAlive owns what the rows' bytes point into. onMalformed is called
// (and must throw) with the bucket of a row whose bytes do not decode.
std::unique_ptr<PostingLookup> packedLookup(std::span<const uint32_t> hashes, std::vector<PackedRowView> rows,
                                            std::unordered_set<int64_t> removed, std::shared_ptr<void> keepAlive,
                                            std::function<void(int32_t bucket)> onMalformed);

} // namespace sonmark::index

#endif
