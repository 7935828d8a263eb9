// The server index: tables in a PostgreSQL database (docs/postgresql.md).
//
//   sonmark_meta(key, value)          sample rate, format version, layout
//   sonmark_tracks(id, ..., batch)    one row per track, and the batch holding its postings
//   sonmark_batches(id, level, records, shift)   the batches a lookup may read
//   sonmark_postings(bucket, batch, entries)     a batch's records, packed per hash bucket
//
// Each add writes one batch, visible once its row in sonmark_batches has
// committed; the smallest batches are merged until each holds twice the
// records of all smaller ones together. Every statement
// on the postings names buckets or batches only and never joins them, so
// the table can be hash-partitioned by bucket over servers (postgres_fdw
// foreign partitions, scripts/pg_shards.sh) or distributed by bucket.
#ifndef SONMARK_INDEX_POSTGRES_STORE_H
#define SONMARK_INDEX_POSTGRES_STORE_H

#include "index/fingerprint_store.h"

#include <functional>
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

// For tests: called in each try of a sharded lookup, after it has read and
// before it checks that the batches it read are still listed, so a test can
// merge at that moment. Empty (nothing called) unless a test sets it.
void setShardedLookupReadHook(std::function<void()> hook);

} // namespace sonmark::index

#endif
