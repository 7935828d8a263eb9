// The server index: three tables in a PostgreSQL database.
//
//   sonmark_meta(key, value)          sample rate, format version, layout
//   sonmark_tracks(id, path, title, artist, duration, records, content_hash)
//   sonmark_postings(hash, track, frame)   one row per record
//
// One row per record, not the bucketed blobs of the SQLite file: adding a
// track is then a pure bulk insert (COPY) that never rewrites existing rows,
// writers do not contend, and a lookup reads only the rows of the hashes it
// asks for. Lookups go through the index on hash; removal, which is rare,
// scans the table.
//
// Sharding: every hot-path statement touches sonmark_postings by hash only
// (WHERE hash = ANY(...)) and never joins it, so the table can be
// distributed by hash and each hash lives on one shard; the two small
// tables are replicated to every node. See index/README-live-section.md.
#ifndef SONMARK_INDEX_POSTGRES_STORE_H
#define SONMARK_INDEX_POSTGRES_STORE_H

#include "index/fingerprint_store.h"

#include <memory>
#include <string>

namespace sonmark::index {

struct PostgresOpenOptions {
    // Makes the tables at this rate when the database holds no index; 0
    // means the index must already be there.
    int createAtRate = 0;
    // When non-zero, an index built at another rate is refused.
    int requireRate = 0;
    // The longest wait for any one statement; past it the store reports
    // the server unreachable instead of waiting on.
    int waitSeconds = 300;
};

// location: postgresql://..., postgres://... or env:NAME (see
// connection_string.h). Throws StoreError whose message names the server
// without its password.
std::unique_ptr<FingerprintStore> openPostgresStore(const std::string &location, const PostgresOpenOptions &options);

} // namespace sonmark::index

#endif
