// The embedded index: one SQLite file in WAL mode.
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
};

// Opens (or creates) the index at path; throws StoreError with a message
// that names the file and the reason.
std::unique_ptr<FingerprintStore> openSqliteStore(const std::string &path, const SqliteOpenOptions &options);

} // namespace sonmark::index

#endif
