/*
 * Answers the two-step lookup from memory, for stores that don't override beginLookup. The
 * constructor drains the store's lookup callback into runs and counts; counts and fetch then read
 * only those.
 */
#include "index/posting_lookup.h"

#include <algorithm>

namespace sonmark::index {
namespace {

class LoadedLookup final : public PostingLookup {
public:
    LoadedLookup(FingerprintStore &store, std::span<const uint32_t> hashes) : counts_(hashes.size(), 0)
    {
        store.lookup(hashes, [&](uint32_t hash, int64_t track, uint32_t frame) {
            // Runs carry an index into hashes, not the hash itself. Trying the last run's index
            // first saves a search while postings of one hash keep coming.
            uint32_t index = all_.runs.empty() ? 0 : all_.runs.back().hash;
            if (all_.runs.empty() || hashes[index] != hash) {
                // Needs hashes in ascending order; a repeated hash is credited to its first index,
                // and the later ones count 0.
                const auto h = std::lower_bound(hashes.begin(), hashes.end(), hash);
                if (h == hashes.end() || *h != hash)
                    return;  // not asked for
                index = static_cast<uint32_t>(h - hashes.begin());
            }
            all_.add(index, track, frame);
            ++counts_[index];
        });
    }

    std::span<const uint64_t> counts() const override { return counts_; }

    void fetch(std::span<const uint32_t> which, std::span<const int64_t> tracks, PostingRuns &out) override
    {
        // A run stores only its end, so first must advance past skipped runs too: ends 3 and 5
        // mean postings 0..2 and 3..4.
        size_t first = 0;
        for (const PostingRuns::Run &r : all_.runs) {
            if (std::binary_search(which.begin(), which.end(), r.hash))
                for (size_t i = first; i < r.end; ++i) {
                    const uint64_t p = all_.postings[i];
                    if (tracks.empty() || std::binary_search(tracks.begin(), tracks.end(), postingTrack(p)))
                        out.add(r.hash, postingTrack(p), postingFrame(p));
                }
            first = r.end;
        }
    }

private:
    PostingRuns all_;
    std::vector<uint64_t> counts_;
};

} // namespace

std::unique_ptr<PostingLookup> loadedLookup(FingerprintStore &store, std::span<const uint32_t> hashes)
{
    return std::make_unique<LoadedLookup>(store, hashes);
}

std::unique_ptr<PostingLookup> FingerprintStore::beginLookup(std::span<const uint32_t> hashes)
{
    return loadedLookup(*this, hashes);
}

} // namespace sonmark::index
