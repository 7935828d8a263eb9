/*
 * Turns packed rows of postings into a lookup that gives the number of postings per asked hash and
 * hands out the postings themselves on demand. Rows are added one by one and take one of two
 * paths: a bucket that spans several hash values is decoded at once and its postings kept under
 * their hash, while a bucket of a single hash is only counted and its bytes copied for later
 * decoding. A finishing step, run once after the last row, groups the first kind and sorts the
 * second, and only then are counts and fetches valid. Postings of removed tracks are left out of
 * both. The hashes are held as a view, so the caller's ascending array must outlive the lookup.
 */
#include "index/packed_lookup.h"

#include "index/packed_postings.h"

#include <algorithm>
#include <string>

namespace sonmark::index {
namespace {

// The hash's place among the lookup's hashes within [lo, hi), or hi. A
// shared bucket spans a few of them, so a short scan beats a search.
size_t indexIn(std::span<const uint32_t> hashes, size_t lo, size_t hi, uint32_t hash)
{
    if (hi - lo == 1)  // most often: one hash asked for among the bucket's
        return hashes[lo] == hash ? lo : hi;
    if (hi - lo <= 8) {
        // The hashes ascend, so the first one not below the target settles it: among 40, 43, 46, a
        // search for 44 stops at 46 and returns hi.
        for (; lo < hi; ++lo)
            if (hashes[lo] >= hash)
                return hashes[lo] == hash ? lo : hi;
        return hi;
    }
    const auto at = std::lower_bound(hashes.begin() + static_cast<long>(lo), hashes.begin() + static_cast<long>(hi), hash);
    return at != hashes.begin() + static_cast<long>(hi) && *at == hash ? static_cast<size_t>(at - hashes.begin()) : hi;
}

// A posting keeps its track in the upper 32 bits of a 64-bit word, so a larger or negative id
// would lose bits and come out as another track.
void checkTrack(int64_t track)
{
    if (track < 0 || track > int64_t{UINT32_MAX})
        throw StoreError("the index holds a track id out of range: " + std::to_string(track));
}

} // namespace

class PackedLookup final : public PostingLookup {
public:
    PackedLookup(std::span<const uint32_t> hashes, std::unordered_set<int64_t> removed,
                 std::function<void(int32_t)> onMalformed)
        : hashes_(hashes), removed_(std::move(removed)), onMalformed_(std::move(onMalformed)),
          counts_(hashes.size(), 0), sharedCounts_(hashes.size(), 0)
    {
    }

    // Takes one row, in any bucket order. If the hashes held a duplicate, only its first place
    // would collect postings.
    void add(const PackedRowView &row)
    {
        const int shift = packedShiftOf(row.bucket);
        if (row.bucket < 0 || shift > kLargestShift)
            malformed(row.bucket);
        // A bucket covers the hashes that share its prefix: prefix 5 with shift 3 covers 40 up to
        // but not including 48. The arithmetic is 64-bit so that an end beyond the largest 32-bit
        // hash does not wrap round to a small number.
        const uint64_t base = uint64_t{static_cast<uint32_t>(row.bucket) & kPackedHashMask} << shift;
        const size_t lo = static_cast<size_t>(std::lower_bound(hashes_.begin(), hashes_.end(), base) - hashes_.begin());
        const size_t hi = static_cast<size_t>(
            std::lower_bound(hashes_.begin() + static_cast<long>(lo), hashes_.end(), base + (uint64_t{1} << shift)) -
            hashes_.begin());
        if (lo == hi)
            return;  // no hash asked for lies in it
        if (shift == 0) {
            // Without removed tracks the count comes from the bytes alone; otherwise the row must
            // be decoded to see whose entries they are.
            counts_[lo] += removed_.empty() ? entriesOf(row) : liveEntriesOf(row);
            // Decoded only if the matcher asks: its bytes are kept, the
            // reply they came in need not be.
            solo_.push_back({static_cast<uint32_t>(lo), row.bucket, soloBytes_.size(), row.entries.size()});
            // The entry above took the size before this append as its offset. It is an offset and
            // not a pointer because a growing buffer may move.
            soloBytes_.insert(soloBytes_.end(), row.entries.begin(), row.entries.end());
            return;
        }
        const bool ok = forEachPackedPosting(row.bucket, row.entries, [&](uint32_t hash, int64_t track, uint32_t frame) {
            const size_t i = indexIn(hashes_, lo, hi, hash);
            // A shared bucket also carries neighbouring hashes nobody asked for; those are dropped
            // here, together with removed tracks, so fetch need not filter the shared postings for
            // removal again.
            if (i == hi || (!removed_.empty() && removed_.count(track)))
                return;
            checkTrack(track);
            found_.push_back({static_cast<uint32_t>(i), static_cast<uint64_t>(track) << 32 | frame});
            ++sharedCounts_[i];
        });
        if (!ok)
            malformed(row.bucket);
    }

    void finish()
    {
        // The shared buckets' postings grouped by hash, in the order found.
        sharedStart_.assign(hashes_.size() + 1, 0);
        // Running sums turn counts into ranges: shared counts 2, 0, 3 give starts 0, 2, 2, 5. The
        // extra last element closes the range of the last hash.
        for (size_t i = 0; i < hashes_.size(); ++i) {
            sharedStart_[i + 1] = sharedStart_[i] + sharedCounts_[i];
            counts_[i] += sharedCounts_[i];
        }
        shared_.resize(found_.size());
        // One write position per hash, starting at its range's beginning and moving on with each
        // posting placed.
        std::vector<uint64_t> next(sharedStart_.begin(), sharedStart_.end() - 1);
        for (const Found &f : found_)
            shared_[next[f.index]++] = f.posting;
        found_ = {};
        sharedCounts_ = {};
        // Stable, so that several rows of one hash stay in the order they were added.
        std::stable_sort(solo_.begin(), solo_.end(), [](const Solo &a, const Solo &b) { return a.index < b.index; });
    }

    std::span<const uint64_t> counts() const override { return counts_; }

    // Both lists must ascend, and `which` without repeats; an empty `tracks` means every track.
    // Each hash yields its shared postings first, then those of its own rows.
    void fetch(std::span<const uint32_t> which, std::span<const int64_t> tracks, PostingRuns &out) override
    {
        // Only an unfiltered fetch returns exactly the counted postings; with a track filter the
        // counts are mere upper bounds, so nothing is reserved.
        if (tracks.empty()) {
            uint64_t total = 0;
            for (const uint32_t i : which)
                total += counts_[i];
            out.postings.reserve(out.postings.size() + total);
        }
        auto solo = solo_.begin();
        for (const uint32_t i : which) {
            if (counts_[i] == 0)
                continue;
            out.open(i);
            for (uint64_t k = sharedStart_[i]; k < sharedStart_[i + 1]; ++k) {
                const uint64_t p = shared_[k];
                if (tracks.empty() || std::binary_search(tracks.begin(), tracks.end(), postingTrack(p)))
                    out.postings.push_back(p);
            }
            // The search resumes where the previous hash ended, which is why `which` must ascend:
            // rows of an earlier hash would already lie behind.
            solo = std::lower_bound(solo, solo_.end(), i, [](const Solo &s, uint32_t v) { return s.index < v; });
            for (; solo != solo_.end() && solo->index == i; ++solo)
                fetchSolo({solo->bucket, {soloBytes_.data() + solo->offset, solo->size}}, tracks, out);
            out.close();
        }
    }

private:
    struct Solo {
        uint32_t index;  // into the hashes
        int32_t bucket;
        size_t offset, size;  // of its bytes in soloBytes_
    };

    // Reports the bucket through the callback before throwing, so the callback must be set.
    [[noreturn]] void malformed(int32_t bucket) const
    {
        onMalformed_(bucket);
        throw StoreError("malformed postings in bucket " + std::to_string(bucket));
    }

    // Every entry is two varints: the bytes that end one, halved.
    uint64_t entriesOf(const PackedRowView &row) const
    {
        // A varint's last byte is the one below 0x80. The bytes 05 81 02 hold two such ends, hence
        // one entry; an odd number of ends, or a last byte that announces another, means the row
        // is cut or damaged.
        uint64_t ends = 0;
        for (const unsigned char b : row.entries)
            ends += b < 0x80;
        if (ends % 2 != 0 || (!row.entries.empty() && row.entries.back() >= 0x80))
            malformed(row.bucket);
        return ends / 2;
    }

    uint64_t liveEntriesOf(const PackedRowView &row) const
    {
        uint64_t live = 0;
        if (!forEachPosting(row.entries, [&](const PostingEntry &e) { live += !removed_.count(e.track); }))
            malformed(row.bucket);
        return live;
    }

    // A row of one hash is in track order: the tracks asked for are walked
    // alongside it.
    void fetchSolo(const PackedRowView &row, std::span<const int64_t> tracks, PostingRuns &out) const
    {
        auto wanted = tracks.begin();
        const bool ok = forEachPackedPosting(row.bucket, row.entries, [&](uint32_t, int64_t track, uint32_t frame) {
            if (!tracks.empty()) {
                // The position is not advanced on a match, as a track can have several postings in
                // the row: with 4 and 9 wanted, tracks 2, 4, 4, 7, 9 pass both 4s and the 9.
                while (wanted != tracks.end() && *wanted < track)
                    ++wanted;
                if (wanted == tracks.end() || *wanted != track)
                    return;
            }
            // The bytes were stored whole, removed tracks included, so they are filtered again to
            // agree with the count taken in add.
            if (!removed_.empty() && removed_.count(track))
                return;
            checkTrack(track);
            out.push(track, frame);
        });
        if (!ok)
            malformed(row.bucket);
    }

    std::span<const uint32_t> hashes_;
    std::unordered_set<int64_t> removed_;
    std::function<void(int32_t)> onMalformed_;
    std::vector<uint64_t> counts_;
    std::vector<uint64_t> shared_;       // postings of the shared buckets, by hash
    std::vector<uint64_t> sharedStart_;  // hash i's: [sharedStart_[i], sharedStart_[i + 1])
    std::vector<Solo> solo_;             // rows of single hashes, by hash
    std::vector<unsigned char> soloBytes_;
    // While rows are added: the shared buckets' postings as found.
    struct Found {
        uint32_t index;
        uint64_t posting;
    };
    std::vector<Found> found_;
    std::vector<uint64_t> sharedCounts_;
};

PackedLookupBuilder::PackedLookupBuilder(std::span<const uint32_t> hashes, std::unordered_set<int64_t> removed,
                                         std::function<void(int32_t bucket)> onMalformed)
    : lookup_(std::make_unique<PackedLookup>(hashes, std::move(removed), std::move(onMalformed)))
{
}

// Defined here because destroying the owned lookup needs its complete type.
PackedLookupBuilder::~PackedLookupBuilder() = default;

void PackedLookupBuilder::add(const PackedRowView &row) { lookup_->add(row); }

// Gives the lookup away and leaves the builder empty, so it must not be used afterwards.
std::unique_ptr<PostingLookup> PackedLookupBuilder::finish()
{
    lookup_->finish();
    return std::move(lookup_);
}

// The rows' bytes are needed only during this call, since whatever is decoded later has been
// copied; the hashes must stay alive as long as the result.
std::unique_ptr<PostingLookup> packedLookup(std::span<const uint32_t> hashes, std::vector<PackedRowView> rows,
                                            std::unordered_set<int64_t> removed,
                                            std::function<void(int32_t bucket)> onMalformed)
{
    PackedLookupBuilder builder(hashes, std::move(removed), std::move(onMalformed));
    for (const PackedRowView &row : rows)
        builder.add(row);
    return builder.finish();
}

} // namespace sonmark::index
