/*
 * Rewrites a single-file index as a segment store, then swaps it in under the same path. The new
 * index is built beside the old one, which is only read until the swap, so a failure while
 * building leaves the original in place. All records are held in memory, grouped by track, while
 * the tracks are written in batches. The old file is kept under another name, given in the result.
 */
#include "index/index_upgrade.h"

#include "index/segment_file.h"
#include "index/segment_store.h"
#include "index/sqlite_store.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

namespace sonmark::index {

UpgradeResult upgradeSingleFileIndex(const std::string &path)
{
    namespace fs = std::filesystem;
    if (!isSingleFileIndex(path))
        throw StoreError(path + ": not an index of the single-file layout (nothing to upgrade; an index directory"
                                " of an older layout is read as it is, and `sonmark index compact` rewrites it in"
                                " the newest)");
    const std::string building = path + ".upgrading";
    const std::string kept = path + ".single-file";
    std::error_code ec;
    // Checked before any work, since the rename at the end could replace a file of that name.
    if (fs::exists(kept, ec))
        throw StoreError(kept + ": already there (an earlier upgrade?); move it away first");
    fs::remove_all(building, ec);  // what an interrupted upgrade left

    UpgradeResult result;
    {
        auto old = openSqliteStore(path, {});
        const std::vector<TrackInfo> tracks = old->tracks();
        // Every record, by track: a lookup of every possible hash.
        std::vector<uint32_t> all(kHashSpace);
        for (uint32_t h = 0; h < kHashSpace; ++h)
            all[h] = h;
        std::map<int64_t, std::vector<Landmark>> records;
        // The lookup delivers postings in no particular order, hence the grouping here and the
        // sort by frame further down.
        old->lookup(all, [&](uint32_t hash, int64_t track, uint32_t frame) { records[track].push_back({frame, hash}); });
        auto fresh = openSegmentStore(building, {.createAtRate = old->settings().sampleRate});
        // The same ids: a track id printed before the upgrade names the same
        // track after it. Written in batches of about an hour of audio.
        std::vector<TrackToAdd> batch;
        size_t batchRecords = 0;
        const auto flush = [&] {
            fresh->addTracks(batch);
            batch.clear();
            batchRecords = 0;
        };
        // A given id must be above every id already used, so this relies on tracks() listing them
        // in ascending order.
        for (const TrackInfo &t : tracks) {
            // The batch holds only a span of this vector, so it must stay unchanged until the
            // flush; adding map entries does not move it. A track without records gets an empty
            // one and is still added.
            auto &r = records[t.id];
            std::sort(r.begin(), r.end(), [](const Landmark &a, const Landmark &b) {
                return a.frame != b.frame ? a.frame < b.frame : a.hash < b.hash;
            });
            result.records += static_cast<int64_t>(r.size());
            ++result.tracks;
            batch.push_back({t.meta, r, t.id});
            batchRecords += r.size();
            // Tested after adding, so a track is never split: with 200000 records each, the flush
            // comes after the third, at 600000.
            if (batchRecords >= 500000)
                flush();
        }
        if (!batch.empty())
            flush();
        fresh->compact();
    }
    // The new index is complete and synced: swap it in.
    fs::rename(path, kept, ec);
    if (ec)
        throw StoreError(path + ": cannot move the old index aside: " + ec.message());
    // Between the two renames nothing is at the path, so a failure here has to tell where the old
    // index went.
    fs::rename(building, path, ec);
    if (ec)
        throw StoreError(path + ": cannot put the new index in place (the old one is at " + kept + "): " +
                         ec.message());
    result.keptAs = kept;
    return result;
}

} // namespace sonmark::index
