// A lookup in two steps, for the matcher: how many postings each hash has,
// then the postings of the hashes it chooses, of all tracks or of a few.
// A store that keeps counts beside its postings (the segment store) answers
// the first step without decoding any posting and the second without
// decoding the postings of other tracks; any other store is served by the
// default, which reads every posting once at the start.
#ifndef SONMARK_INDEX_POSTING_LOOKUP_H
#define SONMARK_INDEX_POSTING_LOOKUP_H

#include "index/fingerprint_store.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sonmark::index {

// Postings as 8 bytes each, track << 32 | frame, in runs of one hash.
struct PostingRuns {
    struct Run {
        uint32_t hash;  // index into the lookup's hashes
        size_t end;     // of its postings
    };
    std::vector<uint64_t> postings;
    std::vector<Run> runs;

    void clear()
    {
        postings.clear();
        runs.clear();
    }
    // Appends one posting to the run of hash `hash` (a new run when the
    // last run is of another hash).
    void add(uint32_t hash, int64_t track, uint32_t frame)
    {
        if (track < 0 || track > int64_t{UINT32_MAX})
            throw StoreError("the index holds a track id out of range: " + std::to_string(track));
        if (runs.empty() || runs.back().hash != hash)
            runs.push_back({hash, postings.size()});
        postings.push_back(static_cast<uint64_t>(track) << 32 | frame);
        runs.back().end = postings.size();
    }
    // The same for a source that appends many postings of one hash at a
    // time, of tracks known to lie in 0..UINT32_MAX: open the run, push the
    // postings, close it.
    void open(uint32_t hash)
    {
        if (runs.empty() || runs.back().hash != hash)
            runs.push_back({hash, postings.size()});
    }
    void push(int64_t track, uint32_t frame) { postings.push_back(static_cast<uint64_t>(track) << 32 | frame); }
    void close()
    {
        runs.back().end = postings.size();
        if (runs.back().end == (runs.size() > 1 ? runs[runs.size() - 2].end : 0))
            runs.pop_back();  // nothing pushed
    }
};

inline int64_t postingTrack(uint64_t p) { return static_cast<int64_t>(p >> 32); }
inline uint32_t postingFrame(uint64_t p) { return static_cast<uint32_t>(p); }

class PostingLookup {
public:
    virtual ~PostingLookup() = default;
    // For each hash of the lookup, the postings fetch would hand out.
    virtual std::span<const uint64_t> counts() const = 0;
    // Appends the postings of hashes[i] for every i of `which` (ascending),
    // of the given tracks only (ascending; empty: every track).
    virtual void fetch(std::span<const uint32_t> which, std::span<const int64_t> tracks, PostingRuns &out) = 0;
    // The postings fetched so far are decoded and done with: a store that
    // maps its files may let their pages go from the process's resident set
    // (a long query reads its postings a window at a time).
    virtual void releasePages() {}
};

// The default: every posting of the hashes read once, kept in memory.
std::unique_ptr<PostingLookup> loadedLookup(FingerprintStore &store, std::span<const uint32_t> hashes);

} // namespace sonmark::index

#endif
