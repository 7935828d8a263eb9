// The index behind one small interface: tracks with their metadata, and
// postings (track, frame) per hash. The embedded SQLite store implements it;
// a server store can implement the same calls.
#ifndef SONMARK_INDEX_FINGERPRINT_STORE_H
#define SONMARK_INDEX_FINGERPRINT_STORE_H

#include "index/landmark.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonmark::index {

class PostingLookup;

// Bumped whenever the library's records or the store's layout change
// meaning; an index of another version is refused, not misread.
inline constexpr int kFingerprintFormatVersion = 1;

// What every record of an index depends on.
struct IndexSettings {
    int sampleRate = 0;
    int formatVersion = kFingerprintFormatVersion;
};

struct TrackMeta {
    std::string path;
    std::string title;   // empty when the file has no tag
    std::string artist;  // empty when the file has no tag
    double durationSeconds = 0;
    uint64_t contentHash = 0;  // of the decoded samples, for de-duplication
    // The file as it was when added, so that an unchanged file is skipped
    // before decoding; 0 when unknown (standard input, or a store that does
    // not keep them).
    uint64_t fileSize = 0;
    int64_t fileModifiedNs = 0;
};

struct TrackInfo {
    int64_t id = 0;
    TrackMeta meta;
    uint64_t recordCount = 0;
};

struct StoreStats {
    int64_t tracks = 0;
    double seconds = 0;
    int64_t records = 0;
    int64_t bytes = 0;  // on disk
    // When the size could not be counted (bytes is then -1), why: a shard
    // of a sharded index that does not answer, say. The rest stays true.
    std::string sizeUnknown;
};

struct AddResult {
    int64_t id = 0;
    bool added = false;  // false: the same content was already indexed as `id`
};

// The analysis rates an index may be built at; a rate read from an index
// outside them means the index is damaged.
inline constexpr int kLowestIndexRate = 1000;
inline constexpr int kHighestIndexRate = 384000;

inline bool isIndexRate(int64_t rate)
{
    return rate >= kLowestIndexRate && rate <= kHighestIndexRate;
}

struct TrackToAdd {
    TrackMeta meta;
    std::span<const Landmark> landmarks;
    // 0: the next free id. Otherwise this id, above every id the index has
    // used (a conversion keeps the ids users know); stores that cannot
    // honour it refuse the batch.
    int64_t id = 0;
};

// Every failure of a store: cannot open, wrong rate or version, corrupt data,
// I/O error. The message names the cause.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The location holds no index yet (and none was to be created): a writer
// may create it once it has something to store.
class NoIndexError : public StoreError {
public:
    using StoreError::StoreError;
};

class FingerprintStore {
public:
    virtual ~FingerprintStore() = default;

    virtual IndexSettings settings() const = 0;

    // Stores a track and all its records atomically: after a crash either
    // the whole track is there or nothing of it. A track whose content hash
    // is already indexed is not stored again.
    virtual AddResult addTrack(const TrackMeta &meta, std::span<const Landmark> landmarks) = 0;

    // Stores several tracks, ids in the order given, each result as addTrack
    // would give it; all are durable when it returns. A store that writes in
    // batches does so far faster than track by track.
    virtual std::vector<AddResult> addTracks(std::span<const TrackToAdd> batch)
    {
        std::vector<AddResult> out;
        for (const TrackToAdd &t : batch) {
            if (t.id != 0)
                throw StoreError("this index cannot take tracks with given ids");
            out.push_back(addTrack(t.meta, t.landmarks));
        }
        return out;
    }

    virtual std::optional<int64_t> findContent(uint64_t contentHash) = 0;
    virtual std::vector<TrackInfo> tracks() = 0;
    virtual std::optional<TrackInfo> track(int64_t id) = 0;

    // Removes the track and every record of it; false when there is no such track.
    virtual bool removeTrack(int64_t id) = 0;

    virtual StoreStats stats() = 0;

    // Gives back the space of removed tracks now; stores that reclaim it as
    // they go have nothing to do.
    virtual void compact() {}

    // Calls sink(hash, track, frame) for every stored record whose hash is
    // in `hashes` (ascending, without repeats), in no particular order.
    using PostingSink = std::function<void(uint32_t hash, int64_t track, uint32_t frame)>;
    virtual void lookup(std::span<const uint32_t> hashes, const PostingSink &sink) = 0;

    // The same postings in two steps, counts first (posting_lookup.h); the
    // hashes (ascending, without repeats) must outlive the lookup, and the
    // store must not change while it lasts.
    virtual std::unique_ptr<PostingLookup> beginLookup(std::span<const uint32_t> hashes);
};

// The listed track a matcher's answer names. Records of a track the index
// does not list mean a damaged index (its track rows were lost): reported,
// never answered with an empty name.
inline TrackInfo listedTrack(FingerprintStore &store, int64_t id)
{
    if (auto t = store.track(id))
        return *t;
    throw StoreError("the index is damaged: it holds records of track " + std::to_string(id) +
                     ", which it does not list");
}

} // namespace sonmark::index

#endif
