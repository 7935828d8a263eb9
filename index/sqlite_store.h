// The embedded index: one SQLite file in WAL mode, synchronous=FULL.
//
// Schema:
//   meta(key, value)           sample rate, format version, bucket bits
//   tracks(id, path, title, artist, duration, records, content_hash)
//   postings(bucket, data)     bucket = hash >> kBucketBits is the row id, so
//                              a lookup is one B-tree search; data holds the
//                              bucket's (track, frame, low hash bits) entries
//                              in the compact form of posting_codec.h.
#ifndef SONMARK_INDEX_SQLITE_STORE_H
#define SONMARK_INDEX_SQLITE_STORE_H

#include "index/fingerprint_store.h"

#include <memory>
#include <string>

namespace sonmark::index {

struct SqliteOpenOptions {
    // Makes a new index at this rate when the file does not exist; 0 means
    // the file must already be an index.
    int createAtRate = 0;
    // When non-zero, an index built at another rate is refused.
    int requireRate = 0;
    // Only reads: works on a file or directory without write permission
    // and leaves no file behind that a later writer could not use.
    bool readOnly = false;
};

// Opens (or creates) the index at path; throws StoreError with a message
// that names the file and the reason (NoIndexError when there is no file
// and none was to be created). Only a file on disk is an index: "",
// ":memory:" and SQLite URIs are refused.
//
// Every committed change is synced to disk before the call that made it
// returns: a track reported added survives a power cut.
std::unique_ptr<FingerprintStore> openSqliteStore(const std::string &path, const SqliteOpenOptions &options);

} // namespace sonmark::index

#endif
