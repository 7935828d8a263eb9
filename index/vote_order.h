// Orders the matcher's votes by (track, offset). A 10 s query against a
// large catalogue casts over a million votes; a comparison sort of them
// costs more than everything else in a query, so large sets are ordered by
// a radix sort on packed keys: (track, offset, query record) fit in 64 bits
// whenever the spans of tracks, offsets and records of one query allow,
// and only the track and offset bits are sorted.
#ifndef SONMARK_INDEX_VOTE_ORDER_H
#define SONMARK_INDEX_VOTE_ORDER_H

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace sonmark::index {

namespace vote_order_detail {

inline int bitsFor(uint64_t span)
{
    return span == 0 ? 0 : 64 - std::countl_zero(span);
}

// LSD radix sort of keys on bits [low, high), 11 bits a pass.
inline void radixSort(std::vector<uint64_t> &keys, int low, int high)
{
    constexpr int kDigit = 11;
    std::vector<uint64_t> scratch(keys.size());
    for (int shift = low; shift < high; shift += kDigit) {
        const int width = std::min(kDigit, high - shift);
        const uint64_t mask = (uint64_t{1} << width) - 1;
        std::vector<size_t> start(size_t{1} << width, 0);
        for (uint64_t k : keys)
            ++start[(k >> shift) & mask];
        size_t sum = 0;
        for (size_t &s : start) {
            const size_t c = s;
            s = sum;
            sum += c;
        }
        for (uint64_t k : keys)
            scratch[start[(k >> shift) & mask]++] = k;
        keys.swap(scratch);
    }
}

} // namespace vote_order_detail

// Vote: a struct with int64_t track, int64_t offset and uint32_t query.
// Votes with equal track and offset may end in any order.
template <class Vote>
void orderVotes(std::vector<Vote> &votes)
{
    const auto byTrackThenOffset = [](const Vote &a, const Vote &b) {
        return a.track != b.track ? a.track < b.track : a.offset < b.offset;
    };
    if (votes.size() < 50000) {
        std::sort(votes.begin(), votes.end(), byTrackThenOffset);
        return;
    }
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
    using vote_order_detail::bitsFor;
    const int trackBits = bitsFor(static_cast<uint64_t>(maxTrack - minTrack));
    const int offsetBits = bitsFor(static_cast<uint64_t>(maxOffset - minOffset));
    const int queryBits = bitsFor(maxQuery);
    if (trackBits + offsetBits + queryBits > 64) {
        std::sort(votes.begin(), votes.end(), byTrackThenOffset);
        return;
    }
    std::vector<uint64_t> keys;
    keys.reserve(votes.size());
    for (const Vote &v : votes)
        keys.push_back((static_cast<uint64_t>(v.track - minTrack) << (offsetBits + queryBits)) |
                       (static_cast<uint64_t>(v.offset - minOffset) << queryBits) | v.query);
    vote_order_detail::radixSort(keys, queryBits, queryBits + offsetBits + trackBits);
    const uint64_t queryMask = queryBits ? (~uint64_t{0} >> (64 - queryBits)) : 0;
    const uint64_t offsetMask = offsetBits ? (~uint64_t{0} >> (64 - offsetBits)) : 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint64_t k = keys[i];
        votes[i].query = static_cast<uint32_t>(k & queryMask);
        votes[i].offset = minOffset + static_cast<int64_t>((k >> queryBits) & offsetMask);
        votes[i].track = minTrack + static_cast<int64_t>(offsetBits + queryBits < 64 ? k >> (offsetBits + queryBits) : 0);
    }
}

} // namespace sonmark::index

#endif
