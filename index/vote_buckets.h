// The matcher's votes in buckets of consecutive tracks, 4 bytes a vote.
// A 10 s clip against a large catalogue casts most of a million votes, and
// ordering them by (track, offset) is what costs: here each vote is written
// once, straight into its bucket (a few thousand votes of a run of tracks,
// counted beforehand), as a 32-bit key relative to the bucket, and each
// bucket is then sorted while it sits in the first cache levels. That takes
// half the memory traffic of 64-bit keys sorted as one array.
#ifndef SONMARK_INDEX_VOTE_BUCKETS_H
#define SONMARK_INDEX_VOTE_BUCKETS_H

#include "index/vote_order.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sonmark::index {

// How (track, offset, query record) pack into a bucket number (the track's
// high bits) and a 32-bit key whose order is that of track, then offset.
struct VoteBucketLayout {
    int64_t minTrack = 0, minOffset = 0;
    int trackBits = 0;  // of the track kept in the key; the rest is the bucket
    int offsetBits = 0, queryBits = 0;
    size_t buckets = 0;

    // Votes per bucket aimed at: a bucket and its working space stay in the
    // first cache levels.
    static constexpr uint64_t kVotesPerBucket = 2048;
    static constexpr size_t kMostBuckets = size_t{1} << 16;

    // False when the spans do not fit a 32-bit key with few enough buckets.
    bool fit(int64_t lowTrack, int64_t highTrack, int64_t lowOffset, int64_t highOffset, uint32_t highQuery,
             uint64_t votes)
    {
        using vote_order_detail::bitsFor;
        minTrack = lowTrack;
        minOffset = lowOffset;
        offsetBits = bitsFor(static_cast<uint64_t>(highOffset - lowOffset));
        queryBits = bitsFor(highQuery);
        if (offsetBits + queryBits > 32)
            return false;
        const auto trackSpan = static_cast<uint64_t>(highTrack - lowTrack) + 1;
        const uint64_t wanted = std::max<uint64_t>(1, votes / kVotesPerBucket);
        const int allTrackBits = bitsFor(trackSpan - 1);
        trackBits = std::min(32 - offsetBits - queryBits,
                             std::max(0, allTrackBits - static_cast<int>(std::bit_width(wanted)) + 1));
        buckets = static_cast<size_t>(((trackSpan - 1) >> trackBits) + 1);
        return buckets <= kMostBuckets;
    }
    size_t bucket(int64_t track) const { return static_cast<size_t>(static_cast<uint64_t>(track - minTrack) >> trackBits); }
    int64_t firstTrack(size_t bucket) const { return minTrack + static_cast<int64_t>(uint64_t{bucket} << trackBits); }
    uint32_t key(int64_t track, int64_t offset, uint32_t query) const
    {
        const uint64_t t = static_cast<uint64_t>(track - minTrack) & vote_order_detail::lowMask(trackBits);
        const auto o = static_cast<uint64_t>(offset - minOffset);
        return static_cast<uint32_t>(t << (offsetBits + queryBits) | o << queryBits | query);
    }
    int sortedBits() const { return trackBits + offsetBits + queryBits; }
};

// Reads the fields of the keys of one bucket.
struct BucketVotes {
    using Element = uint32_t;
    const VoteBucketLayout *layout;
    int64_t firstTrack;
    int64_t track(uint32_t k) const
    {
        return firstTrack + static_cast<int64_t>(uint64_t{k} >> (layout->offsetBits + layout->queryBits));
    }
    int64_t offset(uint32_t k) const
    {
        return layout->minOffset +
               static_cast<int64_t>((uint64_t{k} >> layout->queryBits) & vote_order_detail::lowMask(layout->offsetBits));
    }
    uint32_t query(uint32_t k) const { return static_cast<uint32_t>(k & vote_order_detail::lowMask(layout->queryBits)); }
};

// The bucketed votes of one scoring.
class VoteBuckets {
public:
    // emit(push) calls push(track, offset, query) for every vote, twice:
    // to count the votes of each bucket, then to place them.
    template <class Emit>
    void build(const VoteBucketLayout &layout, size_t votes, Emit emit)
    {
        layout_ = layout;
        start_.assign(layout.buckets + 1, 0);
        emit([&](int64_t track, int64_t, uint32_t) { ++start_[layout_.bucket(track) + 1]; });
        for (size_t b = 1; b < start_.size(); ++b)
            start_[b] += start_[b - 1];
        reserve(votes);
        at_.assign(start_.begin(), start_.end() - 1);
        emit([&](int64_t track, int64_t offset, uint32_t query) {
            keys_[at_[layout_.bucket(track)]++] = layout_.key(track, offset, query);
        });
        for (size_t b = 0; b + 1 < start_.size(); ++b)
            vote_order_detail::sortBucket(keys_.get() + start_[b], scratch_.get() + start_[b], start_[b + 1] - start_[b],
                                          layout_.queryBits, layout_.sortedBits());
        size_ = votes;
    }

    size_t size() const { return size_; }
    size_t buckets() const { return layout_.buckets; }
    // The votes of bucket b, ordered by track, then offset, and how to read them.
    std::span<const uint32_t> votesOf(size_t b) const
    {
        return {keys_.get() + start_[b], static_cast<size_t>(start_[b + 1] - start_[b])};
    }
    BucketVotes form(size_t b) const { return {&layout_, layout_.firstTrack(b)}; }
    // The bucket that holds a track's votes, or buckets() when none can.
    size_t bucketOf(int64_t track) const
    {
        if (track < layout_.minTrack || layout_.bucket(track) >= layout_.buckets)
            return layout_.buckets;
        return layout_.bucket(track);
    }

    // Gives the working space back when it is large, else keeps it for the
    // next query of the thread.
    void release()
    {
        constexpr size_t kKeptKeys = size_t{1} << 23;  // 32 MB
        size_ = 0;
        if (capacity_ > kKeptKeys) {
            keys_.reset();
            scratch_.reset();
            capacity_ = 0;
        }
    }

private:
    void reserve(size_t n)
    {
        if (n <= capacity_)
            return;
        // Left uninitialised: every key is written before it is read.
        keys_.reset(new uint32_t[n]);
        scratch_.reset(new uint32_t[n]);
        capacity_ = n;
    }

    VoteBucketLayout layout_;
    std::vector<size_t> start_, at_;
    std::unique_ptr<uint32_t[]> keys_, scratch_;
    size_t capacity_ = 0, size_ = 0;
};

} // namespace sonmark::index

#endif
