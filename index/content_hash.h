// A hash of decoded samples: the same audio in two files (another name,
// another container) is indexed once.
#ifndef SONMARK_INDEX_CONTENT_HASH_H
#define SONMARK_INDEX_CONTENT_HASH_H

#include <cstdint>
#include <span>

namespace sonmark::index {

// 64-bit FNV-1a over the samples as little-endian bytes, fed block by block;
// the result does not depend on how the stream is cut.
class ContentHash {
public:
    void feed(std::span<const int16_t> samples);
    uint64_t value() const { return state_; }

private:
    uint64_t state_ = 0xcbf29ce484222325ull;
};

} // namespace sonmark::index

#endif
