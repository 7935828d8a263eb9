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

// LSD radix sort of keys on bits [low, high), 11 bits a pass; every pass's
// counts are taken in one read of the keys.
inline void radixSort(std::vector<uint64_t> &keys, int low, int high, std::vector<uint64_t> &scratch)
{
    constexpr int kDigit = 11;
    constexpr int kMaxPasses = (64 + kDigit - 1) / kDigit;
    const int passes = high > low ? (high - low + kDigit - 1) / kDigit : 0;
    if (passes == 0)
        return;
    std::vector<std::array<size_t, size_t{1} << kDigit>> start(static_cast<size_t>(passes));
    for (auto &s : start)
        s.fill(0);
    std::array<uint64_t, kMaxPasses> masks{};
    for (int p = 0; p < passes; ++p)
        masks[static_cast<size_t>(p)] = lowMask(std::min(kDigit, high - low - p * kDigit));
    for (const uint64_t k : keys)
        for (int p = 0; p < passes; ++p)
            ++start[static_cast<size_t>(p)][(k >> (low + p * kDigit)) & masks[static_cast<size_t>(p)]];
    scratch.resize(keys.size());
    for (int p = 0; p < passes; ++p) {
        auto &s = start[static_cast<size_t>(p)];
        const int shift = low + p * kDigit;
        const uint64_t mask = masks[static_cast<size_t>(p)];
        // A digit that every key shares moves nothing.
        if (s[(keys.front() >> shift) & mask] == keys.size())
            continue;
        size_t sum = 0;
        for (size_t &c : s) {
            const size_t n = c;
            c = sum;
            sum += n;
        }
        for (const uint64_t k : keys)
            scratch[s[(k >> shift) & mask]++] = k;
        keys.swap(scratch);
    }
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

// Orders keys by track, then offset (keys of equal track and offset in any
// order); scratch is working space kept between calls.
inline void orderVoteKeys(std::vector<uint64_t> &keys, const VoteKeyLayout &layout, std::vector<uint64_t> &scratch)
{
    if (keys.size() < 50000) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    vote_order_detail::radixSort(keys, layout.queryBits, layout.queryBits + layout.offsetBits + layout.trackBits,
                                 scratch);
}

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
