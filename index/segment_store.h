// The embedded index for large catalogues: one directory holding a SQLite
// catalogue (settings, tracks, the list of segments) and immutable segment
// files of postings (segment_file.h).
//
// Tracks are written in batches: each batch becomes one segment, written
// and synced before the catalogue commit that lists it, so a killed add
// leaves either the whole batch or nothing (a file the catalogue does not
// list is deleted later). Segments of similar size are merged in the
// background of later adds (four of a size class into one), so a
// catalogue of N records has about log(N) segments and every record is
// rewritten about log(N) times: the cost of storing a track does not grow
// with the catalogue.
//
// Removing a track marks it removed; its postings are skipped by lookups
// and dropped when their segment is rewritten, which happens at once when a
// quarter of a segment is removed, and for all segments on compact().
#ifndef SONMARK_INDEX_SEGMENT_STORE_H
#define SONMARK_INDEX_SEGMENT_STORE_H

#include "index/fingerprint_store.h"

#include <memory>
#include <string>

namespace sonmark::index {

// The store's layout version, kept apart from the fingerprint format: the
// single-file SQLite index is layout 1; layout 3 keeps each hash's count of
// postings and a table of blocks for long hashes; layout 4 keeps the counts
// in a key table apart from the postings. Layout 3 is still read (its
// segments are rewritten in layout 4 as they merge, all of them on
// compact()); the first write marks the index layout 4, which programs that
// read only layout 3 refuse with a clear message.
inline constexpr int kSegmentLayoutVersion = 4, kOldestSegmentLayoutVersion = 3;

struct SegmentOpenOptions {
    // Makes a new index at this rate when there is none; 0: it must exist.
    int createAtRate = 0;
    // When non-zero, an index built at another rate is refused.
    int requireRate = 0;
    // Only reads: works on an index without write permission and leaves no
    // file behind; adds, removes and compaction are refused.
    bool readOnly = false;
};

// Opens (or creates) the index directory at path; throws StoreError naming
// the path and the reason (NoIndexError when there is none and none was to
// be created). An index of the single-file layout is refused with the
// command that converts it; "", ":memory:" and URIs are refused.
std::unique_ptr<FingerprintStore> openSegmentStore(const std::string &path, const SegmentOpenOptions &options);

// True when path is a file of the single-file layout (or some other file
// that is not an index directory).
bool isSingleFileIndex(const std::string &path);

} // namespace sonmark::index

#endif
