// Orders the matcher's votes by (track, offset). A 10 s query against a
// large catalogue casts over a million votes; a comparison sort of them
// costs more than everything else in a query, so large sets are ordered by
// a radix sort on packed keys: (track, offset, query record) fit in 64 bits
// whenever the spans of tracks, offsets and records of one query allow,
// and only the track and offset bits are sorted.
#ifndef SONMARK_INDEX_VOTE_ORDER_H
#define SONMARK_INDEX_VOTE_ORDER_H

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

namespace sonmark::index {

namespace vote_order_detail {

inline int bitsFor(uint64_t span)
{
    return span == 0 ? 0 : 64 - std::countl_zero(span);
}

inline uint64_t lowMask(int bits)
{
    return bits ? (~uint64_t{0} >> (64 - bits)) : 0;
}

// Sorts n keys at a on bits [low, high) (the bits above are equal in all
// of them), by LSD radix in passes of at most 11 bits over the bits that
// vary; tmp holds n keys of working space. Meant for a bucket that fits in
// the first cache levels.
template <class Key>
void sortBucket(Key *a, Key *tmp, size_t n, int low, int high)
{
    if (n < 48) {
        std::sort(a, a + n);
        return;
    }
    uint64_t varying = 0;
    for (size_t i = 1; i < n; ++i)
        varying |= a[i] ^ a[0];
    varying &= lowMask(high) & ~lowMask(low);
    if (varying == 0)
        return;
    const int lo = std::countr_zero(varying), hi = 64 - std::countl_zero(varying);
    constexpr int kDigit = 11;
    const int passes = (hi - lo + kDigit - 1) / kDigit;
    const int width = (hi - lo + passes - 1) / passes;
    const auto mask = static_cast<Key>(lowMask(width));
    std::array<uint32_t, size_t{1} << kDigit> count;
    Key *src = a, *dst = tmp;
    for (int p = 0; p < passes; ++p) {
        const int shift = lo + p * width;
        std::fill_n(count.begin(), size_t{1} << width, 0u);
        for (size_t i = 0; i < n; ++i)
            ++count[(src[i] >> shift) & mask];
        uint32_t sum = 0;
        for (size_t d = 0; d < (size_t{1} << width); ++d) {
            const uint32_t c = count[d];
            count[d] = sum;
            sum += c;
        }
        for (size_t i = 0; i < n; ++i)
            dst[count[(src[i] >> shift) & mask]++] = src[i];
        std::swap(src, dst);
    }
    if (src != a)
        std::copy(src, src + n, a);
}

// Sorts keys on bits [low, high): one pass scatters them by their top bits
// into buckets of about a thousand keys, each then sorted while it sits in
// the first cache levels. A sort in full passes over all keys scatters each
// pass across megabytes, and costs several times more.
inline void radixSort(std::vector<uint64_t> &keys, int low, int high, std::vector<uint64_t> &scratch)
{
    const size_t n = keys.size();
    if (high <= low || n < 2)
        return;
    const int topBits = std::clamp(static_cast<int>(std::bit_width(n >> 10)), 1, std::min(high - low, 12));
    const int topShift = high - topBits;
    const uint64_t topMask = lowMask(topBits);
    std::vector<size_t> start((size_t{1} << topBits) + 1, 0);
    for (const uint64_t k : keys)
        ++start[((k >> topShift) & topMask) + 1];
    for (size_t d = 1; d < start.size(); ++d)
        start[d] += start[d - 1];
    scratch.resize(n);
    {
        std::vector<size_t> at(start.begin(), start.end() - 1);
        for (const uint64_t k : keys)
            scratch[at[(k >> topShift) & topMask]++] = k;
    }
    for (size_t d = 0; d + 1 < start.size(); ++d)
        sortBucket(scratch.data() + start[d], keys.data() + start[d], start[d + 1] - start[d], low, topShift);
    keys.swap(scratch);
}

} // namespace vote_order_detail

// How (track, offset, query record) pack into one 64-bit key whose order is
// that of track, then offset.
struct VoteKeyLayout {
    int64_t minTrack = 0, minOffset = 0;
    int trackBits = 0, offsetBits = 0, queryBits = 0;

    // False when the spans do not fit in 64 bits.
    bool fit(int64_t lowTrack, int64_t highTrack, int64_t lowOffset, int64_t highOffset, uint32_t highQuery)
    {
        using vote_order_detail::bitsFor;
        minTrack = lowTrack;
        minOffset = lowOffset;
        trackBits = bitsFor(static_cast<uint64_t>(highTrack - lowTrack));
        offsetBits = bitsFor(static_cast<uint64_t>(highOffset - lowOffset));
        queryBits = bitsFor(highQuery);
        return trackBits + offsetBits + queryBits <= 64;
    }
    uint64_t key(int64_t track, int64_t offset, uint32_t query) const
    {
        const uint64_t t = static_cast<uint64_t>(track - minTrack);
        const uint64_t o = static_cast<uint64_t>(offset - minOffset);
        return (offsetBits + queryBits < 64 ? t << (offsetBits + queryBits) : 0) | (o << queryBits) | query;
    }
    int64_t track(uint64_t k) const
    {
        return minTrack + static_cast<int64_t>(offsetBits + queryBits < 64 ? k >> (offsetBits + queryBits) : 0);
    }
    int64_t offset(uint64_t k) const
    {
        return minOffset + static_cast<int64_t>((k >> queryBits) & vote_order_detail::lowMask(offsetBits));
    }
    uint32_t query(uint64_t k) const { return static_cast<uint32_t>(k & vote_order_detail::lowMask(queryBits)); }
    // Keys of one track and offset differ in their low queryBits only.
    uint64_t trackAndOffset(uint64_t k) const { return queryBits < 64 ? k >> queryBits : 0; }
};

// Up to this many keys (512 KB, and as much working space) are sorted in
// one piece, in the second cache level; more are first scattered into
// buckets. A comparison sort of even a few thousand votes costs several
// times the radix passes: its branches follow random keys.
inline constexpr size_t kOnePieceVoteKeys = size_t{1} << 16;

// Orders keys by track, then offset (keys of equal track and offset in any
// order); scratch is working space kept between calls.
inline void orderVoteKeys(std::vector<uint64_t> &keys, const VoteKeyLayout &layout, std::vector<uint64_t> &scratch)
{
    const int sorted = layout.queryBits + layout.offsetBits + layout.trackBits;
    if (keys.size() <= kOnePieceVoteKeys) {
        scratch.resize(keys.size());
        vote_order_detail::sortBucket(keys.data(), scratch.data(), keys.size(), layout.queryBits, sorted);
        return;
    }
    vote_order_detail::radixSort(keys, layout.queryBits, sorted, scratch);
}

// Vote: a struct with int64_t track, int64_t offset and uint32_t query.
// Votes with equal track and offset may end in any order.
template <class Vote>
void orderVotes(std::vector<Vote> &votes)
{
    const auto byTrackThenOffset = [](const Vote &a, const Vote &b) {
        return a.track != b.track ? a.track < b.track : a.offset < b.offset;
    };
    if (votes.size() < 2)
        return;
    int64_t minTrack = votes.front().track, maxTrack = minTrack;
    int64_t minOffset = votes.front().offset, maxOffset = minOffset;
    uint32_t maxQuery = 0;
    for (const Vote &v : votes) {
        minTrack = std::min(minTrack, v.track);
        maxTrack = std::max(maxTrack, v.track);
        minOffset = std::min(minOffset, v.offset);
        maxOffset = std::max(maxOffset, v.offset);
        maxQuery = std::max(maxQuery, v.query);
    }
    VoteKeyLayout layout;
    if (!layout.fit(minTrack, maxTrack, minOffset, maxOffset, maxQuery)) {
        std::sort(votes.begin(), votes.end(), byTrackThenOffset);
        return;
    }
    std::vector<uint64_t> keys, scratch;
    keys.reserve(votes.size());
    for (const Vote &v : votes)
        keys.push_back(layout.key(v.track, v.offset, v.query));
    orderVoteKeys(keys, layout, scratch);
    for (size_t i = 0; i < keys.size(); ++i)
        votes[i] = {layout.track(keys[i]), layout.offset(keys[i]), layout.query(keys[i])};
}

} // namespace sonmark::index

#endif
