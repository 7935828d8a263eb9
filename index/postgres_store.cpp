#include "index/postgres_store.h"

#include "index/connection_string.h"
#include "index/packed_lookup.h"
#include "index/packed_postings.h"
#include "index/pg_connection.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

namespace sonmark::index {
namespace {

// The row layout of this store; bumped when its tables change meaning.
// 2: one row per record. 3: packed batches (packed_postings.h). 4: as 3,
// and common hashes have rows of their own at shift 0, which a reader of
// layout 3 would not ask for. Layout 3 is read as it is, and becomes 4 at
// its first write.
constexpr int kPostgresLayout = 4;
constexpr int kPackedWithoutSoloLayout = 3;

// Serialises creation of the tables by concurrent first writers.
constexpr const char *kCreateLock = "SELECT pg_advisory_xact_lock(5363746)";
// Writers of postings hold it shared; the sweep of rows no batch lists
// holds it alone, so that it never takes the rows of an add in progress.
constexpr const char *kWriteLockShared = "SELECT pg_advisory_xact_lock_shared(5363747)";
constexpr const char *kWriteLockAlone = "SELECT pg_advisory_xact_lock(5363747)";
// Merges and removals, one at a time: both change which rows hold a track.
constexpr const char *kMergeLock = "SELECT pg_advisory_xact_lock(5363748)";

// Every batch holds at least this many times the records of all smaller
// ones together; after an add the smallest batches are merged until it is
// so. A lookup pays for each batch about the same (a row per hash it asks
// for, whatever the batch's size), so the count matters, not the sizes:
// this keeps it near log2 of the catalogue over one add's size (3
// at 100 one-hour adds, 5 at most up to 200) where merging four batches of
// a level left 3 to 11 (8 at 110 h), for each record rewritten about 5
// times instead of 3.
constexpr int64_t kMergeRatio = 2;
// A merge reads and rewrites the hash space in this many slices, so that
// its memory stays a slice of the batches it merges.
constexpr uint32_t kMergeSlices = 64;
// Merges in one add of at least this many records, and of half the index or
// more, are followed by a rebuild of the postings' indexes (some 8 h of
// audio at 8000 Hz).
constexpr int64_t kRebuildIndexesAfter = int64_t{1} << 22;
// A sharded lookup overtaken by a merge asks again, at most this often.
constexpr int kLookupTries = 8;

std::function<void()> &shardedLookupReadHook()
{
    static std::function<void()> hook;
    return hook;
}

constexpr const char *kSchema[] = {
    "CREATE TABLE IF NOT EXISTS sonmark_meta(key text PRIMARY KEY, value bigint NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sonmark_tracks(id bigserial PRIMARY KEY, path text NOT NULL, title text NOT NULL,"
    " artist text NOT NULL, duration double precision NOT NULL, records bigint NOT NULL,"
    " content_hash bigint NOT NULL UNIQUE, batch bigint NOT NULL)",
    // A batch is visible once its row here has committed: on sharded
    // servers its postings commit first, so a lookup never sees half of it.
    "CREATE TABLE IF NOT EXISTS sonmark_batches(id bigint PRIMARY KEY, level integer NOT NULL,"
    " records bigint NOT NULL, shift integer NOT NULL)",
    "CREATE SEQUENCE IF NOT EXISTS sonmark_batch_ids",
    // Removed tracks whose postings are still in their batch's rows; a
    // merge drops them.
    "CREATE TABLE IF NOT EXISTS sonmark_removed(track bigint PRIMARY KEY, batch bigint NOT NULL)",
    // Batches a merge replaced; their rows go at the next merge, not in the
    // merge itself, so that no lookup that began before it misses them.
    "CREATE TABLE IF NOT EXISTS sonmark_retired(batch bigint PRIMARY KEY)",
};

// The postings, unless a shard set-up made them (a partitioned table of
// foreign tables; scripts/pg_shards.sh).
constexpr const char *kPostingsSchema[] = {
    "CREATE TABLE sonmark_postings(bucket integer NOT NULL, batch bigint NOT NULL, entries bytea NOT NULL,"
    " PRIMARY KEY (bucket, batch))",
    // Rows stay in the table's pages up to a page's size rather than going
    // to a side table: varints do not compress, and a lookup then reads one
    // page per row.
    "ALTER TABLE sonmark_postings ALTER COLUMN entries SET STORAGE EXTERNAL",
    "ALTER TABLE sonmark_postings SET (toast_tuple_target = 8160)",
    "CREATE INDEX sonmark_postings_by_batch ON sonmark_postings(batch)",
};

constexpr const char *kTrackColumns = "id, path, title, artist, duration, records, content_hash";

void appendNumber(std::string &out, int64_t v)
{
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    out.append(buffer, end);
}

std::string arrayOf(std::span<const int64_t> values)
{
    std::string out = "{";
    for (const int64_t v : values) {
        if (out.size() > 1)
            out += ',';
        appendNumber(out, v);
    }
    return out + '}';
}

void appendHex(std::string &out, const std::string &bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
}

// COPY's text format for (bucket, batch, entries): bytea in hex, its
// backslash escaped.
void appendCopyRow(std::string &out, const PackedRow &row, const std::string &batchField)
{
    appendNumber(out, row.bucket);
    out += batchField;
    out += "\\\\x";
    appendHex(out, row.entries);
    out += '\n';
}

struct Batch {
    int64_t id = 0;
    int level = 0;
    int64_t records = 0;
    int shift = 0;  // of its buckets (packed_postings.h)
};

class PostgresStore final : public FingerprintStore {
public:
    PostgresStore(const std::string &location, const PostgresOpenOptions &options);

    IndexSettings settings() const override { return settings_; }
    AddResult addTrack(const TrackMeta &meta, std::span<const Landmark> landmarks) override;
    std::vector<AddResult> addTracks(std::span<const TrackToAdd> batch) override;
    std::optional<int64_t> findContent(uint64_t contentHash) override;
    std::vector<TrackInfo> tracks() override;
    std::optional<TrackInfo> track(int64_t id) override;
    bool removeTrack(int64_t id) override;
    StoreStats stats() override;
    void compact() override;
    void lookup(std::span<const uint32_t> hashes, const PostingSink &sink) override;
    std::unique_ptr<PostingLookup> beginLookup(std::span<const uint32_t> hashes) override;

private:
    bool hasIndex();
    void createSchema(int rate);
    void readSettings();
    // In a write transaction: marks an index of layout 3 as one that may
    // hold rows of single hashes from now on.
    void upgradeLayout();
    void prepareStatements();
    TrackInfo readTrack(const PgResult &r, int row) const;
    std::vector<Batch> liveBatches();
    void writeRows(const std::vector<PackedRow> &rows, int64_t batch, std::string &pending, bool flush);
    void writeShardedRows(const std::vector<PackedRow> &rows, int64_t batch, bool flush);
    void insertPending(int64_t batch);
    // Merges the smallest batches while one holds fewer than kMergeRatio
    // times the records of all smaller ones.
    void mergeSmallest();
    // Deletes the rows of batches earlier merges replaced; on shards not
    // those this call's own merges replaced (retiredHere_).
    void dropRetired();
    void reuseSpace();
    // Builds the postings' indexes again beside the old ones, which keep
    // the size they grew to.
    void rebuildIndexes();
    // ANALYZE of the postings, for the lookups' plans.
    void gatherStatistics();
    // Deletes every row no batch lists.
    void sweep();
    // Merges the given batches into one; false when another writer merged
    // some of them first.
    // rewrite: write a single batch again even with nothing to drop.
    bool merge(const std::vector<Batch> &batches, int level, bool rewrite = false);
    [[noreturn]] void corrupt(const std::string &what) const;
    void findShards();
    // Runs f; when it fails on a sharded index, says which shards do not
    // answer (a connection lost mid-statement is reported without a name).
    template <typename F>
    auto namingShards(F &&f);
    // The rows of the buckets of these hashes in the visible batches:
    // start(removed) is called once the reply has said which batches are
    // visible and which tracks removed, then onRow for each row of a visible
    // batch, most while the server still sends the others. A row's bytes
    // are freed once onRow has returned.
    void readLookupRows(std::span<const uint32_t> hashes,
                        const std::function<void(std::unordered_set<int64_t> removed)> &start,
                        const std::function<void(const PackedRowView &)> &onRow);
    void lookupPackedPostings(std::span<const uint32_t> hashes, const PostingSink &sink);
    std::vector<AddResult> addBatch(std::span<const TrackToAdd> batch);

    PgConnection db_;
    IndexSettings settings_;
    std::vector<uint64_t> wanted_;  // a bit per hash, cleared after each lookup
    unsigned shifts_ = 0;           // a bit per shift the visible batches use
    int layout_ = kPostgresLayout;
    bool rowsDeleted_ = false;      // since the last reuseSpace()
    // The foreign partitions of the postings and their servers, when sharded.
    std::vector<std::pair<std::string, std::string>> shards_;
    // Rows not yet inserted into the shards: array literals of their buckets
    // and of their entries in hex.
    std::string pendingBuckets_, pendingEntries_;
    // A statement summing the shards' sizes; empty for one server, or
    // shards set up without their size views.
    std::string shardSizes_;
    // The batches the merges of the current add or compaction replaced. On
    // shards a lookup reads each shard in a snapshot of its own, taken after
    // the coordinator's list of batches: rows a merge just replaced may
    // still be read, so they go only in a later call.
    std::vector<int64_t> retiredHere_;
    int64_t mergedHere_ = 0;  // records the merges of the current call wrote
};

PostgresStore::PostgresStore(const std::string &location, const PostgresOpenOptions &options)
    : db_(resolveConnection(location), redactedConnection(location), options.waitSeconds)
{
    db_.exec("SET client_min_messages = warning");
    // A lookup asks for a few thousand buckets at once; the planner then
    // prefers a bitmap scan, which sorts them all before reading a row and
    // took some 10% longer than walking the index (at 100 h).
    db_.exec("SET enable_bitmapscan = off");
    if (!hasIndex()) {
        if (options.createAtRate <= 0)
            throw NoIndexError(db_.display() + ": no index in this database (create one with `sonmark index add`)");
        if (!isIndexRate(options.createAtRate))
            throw StoreError(db_.display() + ": cannot create an index at " + std::to_string(options.createAtRate) +
                             " Hz");
        createSchema(options.createAtRate);
    }
    readSettings();
    if (options.requireRate > 0 && options.requireRate != settings_.sampleRate)
        throw StoreError(db_.display() + ": the index was built at " + std::to_string(settings_.sampleRate) +
                         " samples per second, not at the " + std::to_string(options.requireRate) +
                         " asked for; fingerprints only compare at one rate (use --rate " +
                         std::to_string(settings_.sampleRate) + " or another index)");
    prepareStatements();
    findShards();
}

void PostgresStore::findShards()
{
    const PgResult r = db_.exec("SELECT format('%I', c.relname), s.srvname FROM pg_inherits i"
                                " JOIN pg_class c ON c.oid = i.inhrelid"
                                " JOIN pg_foreign_table f ON f.ftrelid = c.oid"
                                " JOIN pg_foreign_server s ON s.oid = f.ftserver"
                                " WHERE i.inhparent = 'sonmark_postings'::regclass ORDER BY s.srvname");
    for (int i = 0; i < r.rows(); ++i)
        shards_.emplace_back(r.text(i, 0), r.text(i, 1));
    if (shards_.empty())
        return;
    // Each shard's size, a foreign table of its view (scripts/pg_shards.sh).
    const PgResult sizes = db_.exec("SELECT format('%I', c.relname) FROM pg_foreign_table f"
                                    " JOIN pg_class c ON c.oid = f.ftrelid"
                                    " WHERE 'table_name=sonmark_shard_size' = ANY(f.ftoptions) ORDER BY 1");
    for (int i = 0; i < sizes.rows(); ++i)
        shardSizes_ += (shardSizes_.empty() ? "SELECT coalesce(sum(bytes), 0) FROM (" : " UNION ALL ") +
                       ("SELECT bytes FROM " + sizes.text(i, 0));
    if (!shardSizes_.empty())
        shardSizes_ += ") AS shards";
}

template <typename F>
auto PostgresStore::namingShards(F &&f)
{
    try {
        return f();
    } catch (const StoreError &e) {
        if (shards_.empty() || !db_.usable())
            throw;
        std::string down;
        for (const auto &[table, server] : shards_) {
            try {
                db_.exec("SELECT 1 FROM " + table + " LIMIT 1");
            } catch (const StoreError &) {
                down += (down.empty() ? "" : ", ") + server;
            }
        }
        if (down.empty())
            throw;
        throw StoreError(std::string(e.what()) + " [shards not answering: " + down + "]");
    }
}

bool PostgresStore::hasIndex()
{
    return !db_.exec("SELECT to_regclass('sonmark_meta')").isNull(0, 0);
}

void PostgresStore::createSchema(int rate)
{
    PgTransaction tx(db_);
    db_.exec(kCreateLock);
    if (hasIndex()) {  // another process made it while we waited
        tx.commit();
        return;
    }
    for (const char *sql : kSchema)
        db_.exec(sql);
    if (db_.exec("SELECT to_regclass('sonmark_postings')").isNull(0, 0))
        for (const char *sql : kPostingsSchema)
            db_.exec(sql);
    db_.prepare("put_meta", "INSERT INTO sonmark_meta(key, value) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING");
    db_.run("put_meta", {"sample_rate", std::to_string(rate)});
    db_.run("put_meta", {"format_version", std::to_string(kFingerprintFormatVersion)});
    db_.run("put_meta", {"layout", std::to_string(kPostgresLayout)});
    tx.commit();
    db_.exec("DEALLOCATE put_meta");
}

void PostgresStore::readSettings()
{
    const PgResult r = db_.exec("SELECT key, value FROM sonmark_meta");
    int64_t rate = 0, version = 0, layout = 0;
    for (int i = 0; i < r.rows(); ++i) {
        const std::string key = r.text(i, 0);
        if (key == "sample_rate")
            rate = r.integer(i, 1);
        else if (key == "format_version")
            version = r.integer(i, 1);
        else if (key == "layout")
            layout = r.integer(i, 1);
    }
    if (version == 0 || rate == 0 || layout == 0)
        throw StoreError(db_.display() + ": the index has incomplete settings (damaged?)");
    if (version != kFingerprintFormatVersion)
        throw StoreError(db_.display() + ": the index has fingerprint format version " + std::to_string(version) +
                         ", this program reads version " + std::to_string(kFingerprintFormatVersion) +
                         "; rebuild the index");
    if (layout == 2)
        throw StoreError(db_.display() +
                         ": the index uses the one-row-per-record layout of earlier versions (about 50 MB per hour); "
                         "this program reads the packed layout (about 3 MB per hour): index the tracks again "
                         "into an empty database (`sonmark index add --db NEW ...`), then drop the old one");
    if (layout != kPostgresLayout && layout != kPackedWithoutSoloLayout)
        throw StoreError(db_.display() + ": the index uses table layout " + std::to_string(layout) +
                         ", this program reads layout " + std::to_string(kPostgresLayout) + "; rebuild the index");
    if (!isIndexRate(rate))
        throw StoreError(db_.display() + ": the index is damaged: its sample rate " + std::to_string(rate) +
                         " is not one it can be built at");
    layout_ = static_cast<int>(layout);
    settings_.sampleRate = static_cast<int>(rate);
    settings_.formatVersion = static_cast<int>(version);
}

void PostgresStore::upgradeLayout()
{
    if (layout_ == kPostgresLayout)
        return;
    db_.run("set_layout", {std::to_string(kPostgresLayout)});
    layout_ = kPostgresLayout;  // if the transaction rolls back, doing it again is harmless
}

void PostgresStore::prepareStatements()
{
    const std::string columns = kTrackColumns;
    db_.prepare("find_content", "SELECT id FROM sonmark_tracks WHERE content_hash = $1");
    db_.prepare("insert_track",
                "INSERT INTO sonmark_tracks(path, title, artist, duration, records, content_hash, batch)"
                " VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (content_hash) DO NOTHING RETURNING id");
    db_.prepare("insert_track_with_id",
                "INSERT INTO sonmark_tracks(id, path, title, artist, duration, records, content_hash, batch)"
                " VALUES ($8, $1, $2, $3, $4, $5, $6, $7) ON CONFLICT (content_hash) DO NOTHING RETURNING id");
    db_.prepare("highest_track", "SELECT coalesce(max(id), 0) FROM sonmark_tracks");
    db_.prepare("advance_track_ids", "SELECT setval(pg_get_serial_sequence('sonmark_tracks', 'id'), $1)");
    db_.prepare("next_batch", "SELECT nextval('sonmark_batch_ids')");
    db_.prepare("insert_batch", "INSERT INTO sonmark_batches(id, level, records, shift) VALUES ($1, $2, $3, $4)");
    db_.prepare("live_batches", "SELECT id, level, records, shift FROM sonmark_batches ORDER BY id");
    db_.prepare("select_tracks", "SELECT " + columns + " FROM sonmark_tracks ORDER BY id");
    db_.prepare("select_track", "SELECT " + columns + " FROM sonmark_tracks WHERE id = $1");
    db_.prepare("delete_track", "DELETE FROM sonmark_tracks WHERE id = $1 RETURNING batch");
    db_.prepare("mark_removed", "INSERT INTO sonmark_removed(track, batch) VALUES ($1, $2)");
    // One statement, so one view of the catalogue: the batches that are
    // visible (bucket -1 - shift) and the tracks removed (-100), with how
    // many of each (-200, -201), then the postings of the buckets asked for.
    db_.prepare("lookup", "SELECT -1 - shift, id, NULL::bytea FROM sonmark_batches"
                          " UNION ALL SELECT -100, track, NULL FROM sonmark_removed"
                          " UNION ALL SELECT -200, count(*), NULL FROM sonmark_batches"
                          " UNION ALL SELECT -201, count(*), NULL FROM sonmark_removed"
                          " UNION ALL SELECT bucket, batch, entries FROM sonmark_postings WHERE bucket = ANY($1::integer[])");
    db_.prepare("read_slice", "SELECT bucket, entries FROM sonmark_postings"
                              " WHERE batch = $1 AND bucket BETWEEN $2 AND $3");
    db_.prepare("invalid_indexes", "SELECT indexrelid::regclass::text FROM pg_index"
                                   " WHERE indrelid = 'sonmark_postings'::regclass AND NOT indisvalid");
    db_.prepare("insert_rows", "INSERT INTO sonmark_postings(bucket, batch, entries)"
                               " SELECT b, $2, decode(e, 'hex') FROM unnest($1::integer[], $3::text[]) AS u(b, e)");
    db_.prepare("set_layout", "UPDATE sonmark_meta SET value = $1 WHERE key = 'layout'");
    db_.prepare("removed_of", "SELECT track FROM sonmark_removed WHERE batch = ANY($1::bigint[])");
    db_.prepare("retired", "SELECT batch FROM sonmark_retired");
    db_.prepare("delete_rows_of", "DELETE FROM sonmark_postings WHERE batch = ANY($1::bigint[])");
    db_.prepare("forget_retired", "DELETE FROM sonmark_retired WHERE batch = ANY($1::bigint[])");
    db_.prepare("forget_retired_but", "DELETE FROM sonmark_retired WHERE batch <> ALL($1::bigint[])");
    db_.prepare("still_listed", "SELECT count(*) FROM sonmark_batches WHERE id = ANY($1::bigint[])");
    db_.prepare("retire", "INSERT INTO sonmark_retired SELECT unnest($1::bigint[])");
    db_.prepare("drop_batches", "DELETE FROM sonmark_batches WHERE id = ANY($1::bigint[])");
    db_.prepare("move_tracks", "UPDATE sonmark_tracks SET batch = $1 WHERE batch = ANY($2::bigint[])");
    db_.prepare("forget_removed", "DELETE FROM sonmark_removed WHERE batch = ANY($1::bigint[])");
    db_.prepare("sweep", "DELETE FROM sonmark_postings WHERE batch <> ALL($1::bigint[])");
    db_.prepare("sum_tracks",
                "SELECT count(*), coalesce(sum(duration), 0), coalesce(sum(records), 0) FROM sonmark_tracks");
    // A partitioned table's size is its partitions' (foreign ones count
    // nothing here: stats() asks their shards).
    db_.prepare("size", "SELECT (SELECT coalesce(sum(pg_total_relation_size(relid)),"
                        " pg_total_relation_size('sonmark_postings')) FROM pg_partition_tree('sonmark_postings'))"
                        " + pg_total_relation_size('sonmark_tracks') + pg_total_relation_size('sonmark_meta')"
                        " + pg_total_relation_size('sonmark_batches') + pg_total_relation_size('sonmark_removed')"
                        " + pg_total_relation_size('sonmark_retired')");
}

void PostgresStore::corrupt(const std::string &what) const
{
    throw StoreError(db_.display() + ": the index is damaged: " + what);
}

TrackInfo PostgresStore::readTrack(const PgResult &r, int row) const
{
    TrackInfo t;
    t.id = r.integer(row, 0);
    t.meta.path = r.text(row, 1);
    t.meta.title = r.text(row, 2);
    t.meta.artist = r.text(row, 3);
    t.meta.durationSeconds = r.real(row, 4);
    t.recordCount = static_cast<uint64_t>(r.integer(row, 5));
    t.meta.contentHash = static_cast<uint64_t>(r.integer(row, 6));
    // Below ten years: a longer duration is no audio file's.
    if (!(t.meta.durationSeconds >= 0 && t.meta.durationSeconds < 3.2e8) || r.integer(row, 5) < 0)
        corrupt("track " + std::to_string(t.id) + " has a duration of " + r.text(row, 4) + " s and " +
                r.text(row, 5) + " records");
    return t;
}

std::vector<Batch> PostgresStore::liveBatches()
{
    const PgResult r = db_.run("live_batches", {});
    std::vector<Batch> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back({r.integer(i, 0), static_cast<int>(r.integer(i, 1)), r.integer(i, 2),
                       static_cast<int>(r.integer(i, 3))});
    return out;
}

// Buffers rows for COPY and sends them once the buffer is large (or when
// asked): a merge writes far more than one COPY should carry at once.
void PostgresStore::writeRows(const std::vector<PackedRow> &rows, int64_t batch, std::string &pending, bool flush)
{
    if (!shards_.empty()) {
        writeShardedRows(rows, batch, flush);
        return;
    }
    const std::string batchField = "\t" + std::to_string(batch) + "\t";
    for (const PackedRow &row : rows)
        appendCopyRow(pending, row, batchField);
    if (!pending.empty() && (flush || pending.size() > (64u << 20))) {
        db_.copyIn("COPY sonmark_postings(bucket, batch, entries) FROM STDIN", pending);
        pending.clear();
    }
}

// PostgreSQL 15 sends the rows of a COPY into a foreign partition one
// statement each; an INSERT goes in postgres_fdw's batches (batch_size,
// scripts/pg_shards.sh): the rows as two arrays, a few MB at a time.
void PostgresStore::writeShardedRows(const std::vector<PackedRow> &rows, int64_t batch, bool flush)
{
    for (const PackedRow &row : rows) {
        pendingBuckets_ += pendingBuckets_.empty() ? '{' : ',';
        appendNumber(pendingBuckets_, row.bucket);
        pendingEntries_ += pendingEntries_.empty() ? '{' : ',';
        appendHex(pendingEntries_, row.entries);
        if (pendingEntries_.size() > (8u << 20))
            insertPending(batch);
    }
    if (flush)
        insertPending(batch);
}

void PostgresStore::insertPending(int64_t batch)
{
    if (pendingBuckets_.empty())
        return;
    pendingBuckets_ += '}';
    pendingEntries_ += '}';
    const std::vector<std::string> params = {pendingBuckets_, std::to_string(batch), pendingEntries_};
    pendingBuckets_.clear();
    pendingEntries_.clear();
    db_.run("insert_rows", params);
}

AddResult PostgresStore::addTrack(const TrackMeta &meta, std::span<const Landmark> landmarks)
{
    const TrackToAdd one{meta, landmarks, 0};
    return addTracks({&one, 1}).front();
}

std::vector<AddResult> PostgresStore::addTracks(std::span<const TrackToAdd> batch)
{
    retiredHere_.clear();
    mergedHere_ = 0;
    return namingShards([&] { return addBatch(batch); });
}

std::vector<AddResult> PostgresStore::addBatch(std::span<const TrackToAdd> batch)
{
    std::vector<AddResult> out;
    int64_t addedHere = 0;  // records this add stored
    {
        PgTransaction tx(db_);
        db_.exec(kWriteLockShared);
        dropRetired();
        const std::string batchId = db_.run("next_batch", {}).text(0, 0);
        int64_t highest = 0;
        if (std::any_of(batch.begin(), batch.end(), [](const TrackToAdd &t) { return t.id != 0; }))
            highest = db_.run("highest_track", {}).integer(0, 0);
        std::vector<PackedPosting> postings;
        std::vector<Landmark> records;
        for (const TrackToAdd &t : batch) {
            records.assign(t.landmarks.begin(), t.landmarks.end());
            std::sort(records.begin(), records.end(), [](const Landmark &a, const Landmark &b) {
                return a.hash != b.hash ? a.hash < b.hash : a.frame < b.frame;
            });
            records.erase(std::unique(records.begin(), records.end()), records.end());
            char duration[32];
            std::snprintf(duration, sizeof duration, "%.17g", t.meta.durationSeconds);
            std::vector<std::string> params = {t.meta.path, t.meta.title, t.meta.artist, duration,
                                               std::to_string(records.size()),
                                               std::to_string(static_cast<int64_t>(t.meta.contentHash)), batchId};
            if (t.id != 0) {
                if (t.id <= highest)
                    throw StoreError(db_.display() + ": cannot add track " + std::to_string(t.id) +
                                     ": the index has used ids up to " + std::to_string(highest));
                highest = t.id;
                params.push_back(std::to_string(t.id));
            }
            const PgResult inserted = db_.run(t.id != 0 ? "insert_track_with_id" : "insert_track", params);
            if (inserted.rows() == 0) {  // the same content is indexed already
                const auto existing = findContent(t.meta.contentHash);
                if (!existing)
                    throw StoreError(db_.display() + ": a track with this content vanished during the add");
                out.push_back({*existing, false});
                continue;
            }
            const int64_t id = inserted.integer(0, 0);
            out.push_back({id, true});
            for (const Landmark &l : records) {
                if (l.hash > kPackedHashMask)
                    throw StoreError(db_.display() + ": cannot store hash " + std::to_string(l.hash) +
                                     " (hashes are below 2^22)");
                postings.push_back({l.hash, l.frame, id});
            }
        }
        if (highest > 0)
            db_.run("advance_track_ids", {std::to_string(highest)});
        if (!postings.empty()) {
            upgradeLayout();
            const auto count = static_cast<int64_t>(postings.size());
            addedHere = count;
            const int shift = packedShiftFor(postings.size());
            std::string pending;
            pendingBuckets_.clear();  // of a write that failed part way
            pendingEntries_.clear();
            writeRows(packPostings(postings, shift), std::stoll(batchId), pending, true);
            // Last: the batch becomes visible with the tracks' rows.
            db_.run("insert_batch", {batchId, "0", std::to_string(count), std::to_string(shift)});
        }
        tx.commit();
    }
    // The batch is stored: housekeeping that fails now (a lost connection)
    // must not report it otherwise. A merge is one transaction that rolls
    // back whole, and the next add tries it again.
    try {
        mergeSmallest();
        if (shards_.empty()) {
            // One server answers a lookup from one snapshot: the rows the
            // merges replaced can go at once, and their space with them.
            PgTransaction tx(db_);
            db_.exec(kWriteLockShared);
            dropRetired();
            tx.commit();
        }
        reuseSpace();
        // A merge of most of the index leaves its indexes at twice their
        // size (at 100 h: 0.46 MB per hour of 4.4); it comes once per
        // doubling of the catalogue. Small indexes are left as they are.
        if (shards_.empty() && (addedHere > 0 || mergedHere_ > 0)) {
            int64_t records = 0;
            for (const Batch &b : liveBatches())
                records += b.records;
            if (mergedHere_ >= kRebuildIndexesAfter && 2 * mergedHere_ >= records)
                rebuildIndexes();
            if (4 * (addedHere + mergedHere_) >= records)
                gatherStatistics();
        }
    } catch (const StoreError &) {
    }
    return out;
}

// Without statistics of the postings the planner takes a lookup's few
// thousand buckets for most of the table and reads it whole (a 4 h index,
// autovacuum off: 107 against 5.8 ms per 10 s clip; right after a build to
// 10 h, autovacuum on: 284 against 10 ms). Autovacuum gathers them late after a
// large write, or never where it is off, so an add that wrote a quarter of
// the index or more (every early add, and the merges at each doubling)
// gathers them itself; between those the table at most doubles, which
// leaves the plans as they are. The plans need the row count and how many
// buckets there are, which a small sample of the two key columns gives
// (about 20 ms at 10 h, against 100 ms for the default sample of every
// column, whose entries would be read from their out-of-line storage).
void PostgresStore::gatherStatistics()
{
    PgTransaction tx(db_);
    db_.exec("SET LOCAL default_statistics_target = 10");
    db_.exec("ANALYZE sonmark_postings (bucket, batch)");
    tx.commit();
}

// The rows of batches an earlier merge replaced. On one server a lookup is
// one statement that sees the rows of the batches it lists; on shards a
// lookup that raced this deletion finds its batches replaced and asks again.
void PostgresStore::dropRetired()
{
    const PgResult retired = db_.run("retired", {});
    std::vector<int64_t> old;
    for (int i = 0; i < retired.rows(); ++i) {
        const int64_t id = retired.integer(i, 0);
        if (shards_.empty() || std::find(retiredHere_.begin(), retiredHere_.end(), id) == retiredHere_.end())
            old.push_back(id);
    }
    if (!old.empty()) {
        const std::string ids = arrayOf(old);
        db_.run("delete_rows_of", {ids});
        db_.run("forget_retired", {ids});
        rowsDeleted_ = true;
    }
}

// Makes the space of deleted rows usable for the next writes at once: a
// bulk load outpaces autovacuum, and every merge frees as much as it wrote.
// Shards (foreign partitions) are left to their own autovacuum.
void PostgresStore::reuseSpace()
{
    if (!rowsDeleted_)
        return;
    rowsDeleted_ = false;
    db_.exec("VACUUM sonmark_postings");
}

void PostgresStore::mergeSmallest()
{
    for (;;) {
        std::vector<Batch> live = liveBatches();
        std::stable_sort(live.begin(), live.end(), [](const Batch &a, const Batch &b) { return a.records > b.records; });
        // The largest batch below kMergeRatio times the records of all the
        // smaller ones together is merged with them.
        int64_t smaller = 0;
        size_t from = live.size();
        for (size_t i = live.size(); i-- > 0;) {
            if (live[i].records < kMergeRatio * smaller)
                from = i;
            smaller += live[i].records;
        }
        if (from == live.size())
            return;
        const std::vector<Batch> run(live.begin() + static_cast<long>(from), live.end());
        int level = 0;
        for (const Batch &b : run)
            level = std::max(level, b.level + 1);
        merge(run, level);
    }
}

bool PostgresStore::merge(const std::vector<Batch> &batches, int level, bool rewrite)
{
    PgTransaction tx(db_);
    db_.exec(kWriteLockShared);
    db_.exec(kMergeLock);
    // Under the lock: the batches may have been merged by another writer.
    std::vector<int64_t> ids;
    int64_t records = 0;
    {
        const std::vector<Batch> live = liveBatches();
        for (const Batch &b : batches) {
            if (std::none_of(live.begin(), live.end(), [&](const Batch &l) { return l.id == b.id; }))
                return false;
            ids.push_back(b.id);
            records += b.records;
        }
    }
    const bool anyRemoved = db_.run("removed_of", {arrayOf(ids)}).rows() > 0;
    if (batches.size() == 1 && !anyRemoved && !rewrite)
        return true;  // nothing to rewrite
    const std::string idArray = arrayOf(ids);
    dropRetired();
    std::unordered_set<int64_t> removed;
    {
        const PgResult r = db_.run("removed_of", {idArray});
        for (int i = 0; i < r.rows(); ++i)
            removed.insert(r.integer(i, 0));
    }
    upgradeLayout();
    const std::string merged = db_.run("next_batch", {}).text(0, 0);
    const int shift = packedShiftFor(static_cast<uint64_t>(records));
    int64_t kept = 0;
    std::string pending;
    pendingBuckets_.clear();  // of a write that failed part way
    pendingEntries_.clear();
    std::vector<PackedPosting> postings;
    constexpr uint32_t kSliceHashes = (kPackedHashMask + 1) / kMergeSlices;
    for (uint32_t slice = 0; slice < kMergeSlices; ++slice) {
        postings.clear();
        const uint32_t first = slice * kSliceHashes, last = first + kSliceHashes - 1;
        for (const Batch &b : batches) {
            // Its buckets of the slice, then its rows of single hashes there
            // (the same rows when the batch's shift is 0).
            const std::vector<int> shifts = b.shift == 0 ? std::vector<int>{0} : std::vector<int>{b.shift, 0};
            for (const int s : shifts) {
                const PgResult r = db_.run("read_slice",
                                           {std::to_string(b.id), std::to_string(packedBucket(first, s)),
                                            std::to_string(packedBucket(last, s))},
                                           true);
                for (int i = 0; i < r.rows(); ++i) {
                    const auto bucket = static_cast<int32_t>(r.binaryInt4(i, 0));
                    const bool ok = forEachPackedPosting(bucket, r.binaryBytes(i, 1),
                                                         [&](uint32_t hash, int64_t track, uint32_t frame) {
                                                             if (!removed.count(track))
                                                                 postings.push_back({hash, frame, track});
                                                         });
                    if (!ok)
                        corrupt("malformed postings in batch " + std::to_string(b.id));
                }
            }
        }
        kept += static_cast<int64_t>(postings.size());
        writeRows(packPostings(postings, shift), std::stoll(merged), pending, slice + 1 == kMergeSlices);
    }
    db_.run("insert_batch", {merged, std::to_string(level), std::to_string(kept), std::to_string(shift)});
    db_.run("drop_batches", {idArray});
    db_.run("retire", {idArray});
    db_.run("move_tracks", {merged, idArray});
    db_.run("forget_removed", {idArray});
    tx.commit();
    retiredHere_.insert(retiredHere_.end(), ids.begin(), ids.end());
    mergedHere_ += kept;
    return true;
}

void PostgresStore::compact()
{
    // Without VACUUM FULL, which would hold off every lookup while it
    // rewrites the table: each step is a transaction or a plain VACUUM,
    // and lookups go on throughout.
    retiredHere_.clear();
    const std::vector<Batch> live = liveBatches();
    int level = 0;
    for (const Batch &b : live)
        level = std::max(level, b.level + 1);
    if (!live.empty())
        merge(live, level);
    sweep();
    if (!shards_.empty())
        return;  // the shards' autovacuum makes their space reusable
    // The old rows' space is free now. Written once more, the merged batch
    // fills it (a plain VACUUM gives back only the pages at a table's end,
    // and the merge wrote its batch there); then the indexes, which keep
    // their size, are built again beside the old ones: that waits for the
    // transactions that began before it, and holds off none.
    db_.exec("VACUUM sonmark_postings");
    const std::vector<Batch> merged = liveBatches();
    if (merged.size() == 1) {
        merge(merged, merged.front().level, true);
        sweep();
        db_.exec("VACUUM sonmark_postings");
    }
    rebuildIndexes();
    gatherStatistics();
    rowsDeleted_ = false;
}

// Waits for the transactions that began before it, and holds off none.
void PostgresStore::rebuildIndexes()
{
    // An index a REINDEX left behind when it was interrupted (named
    // ..._ccnew or ..._ccold) is not valid, yet it is kept up to date.
    const PgResult invalid = db_.run("invalid_indexes", {});
    for (int i = 0; i < invalid.rows(); ++i)
        db_.exec("DROP INDEX CONCURRENTLY IF EXISTS " + invalid.text(i, 0));
    db_.exec("REINDEX TABLE CONCURRENTLY sonmark_postings");
}

// Every row no batch lists: those of replaced batches and of adds that
// failed on a shard after others had committed (scripts/pg_shards.sh).
void PostgresStore::sweep()
{
    PgTransaction tx(db_);
    db_.exec(kWriteLockAlone);
    db_.exec(kMergeLock);
    std::vector<int64_t> keep;
    for (const Batch &b : liveBatches())
        keep.push_back(b.id);
    if (!shards_.empty())
        keep.insert(keep.end(), retiredHere_.begin(), retiredHere_.end());
    const std::string kept = arrayOf(keep);
    db_.run("sweep", {kept});
    db_.run("forget_retired_but", {kept});
    tx.commit();
    rowsDeleted_ = true;
}

std::optional<int64_t> PostgresStore::findContent(uint64_t contentHash)
{
    const PgResult r = db_.run("find_content", {std::to_string(static_cast<int64_t>(contentHash))});
    if (r.rows() == 0)
        return std::nullopt;
    return r.integer(0, 0);
}

std::vector<TrackInfo> PostgresStore::tracks()
{
    const PgResult r = db_.run("select_tracks", {});
    std::vector<TrackInfo> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(readTrack(r, i));
    return out;
}

std::optional<TrackInfo> PostgresStore::track(int64_t id)
{
    const PgResult r = db_.run("select_track", {std::to_string(id)});
    if (r.rows() == 0)
        return std::nullopt;
    return readTrack(r, 0);
}

bool PostgresStore::removeTrack(int64_t id)
{
    PgTransaction tx(db_);
    db_.exec(kMergeLock);
    const std::string key = std::to_string(id);
    const PgResult deleted = db_.run("delete_track", {key});
    if (deleted.rows() == 0)
        return false;  // the transaction rolls back, nothing changed
    // Its postings stay in their batch until a merge rewrites it; lookups
    // leave them out.
    db_.run("mark_removed", {key, deleted.text(0, 0)});
    tx.commit();
    return true;
}

StoreStats PostgresStore::stats()
{
    StoreStats s;
    const PgResult sum = db_.run("sum_tracks", {});
    s.tracks = sum.integer(0, 0);
    s.seconds = sum.real(0, 1);
    s.records = sum.integer(0, 2);
    s.bytes = db_.run("size", {}).integer(0, 0);
    if (!shardSizes_.empty()) {
        // Every caller wants the tracks; the size only `index stats`: a
        // shard down must not fail a query before its lookups say so.
        try {
            s.bytes += namingShards([&] { return db_.exec(shardSizes_).integer(0, 0); });
        } catch (const StoreError &e) {
            if (!db_.usable())
                throw;
            s.bytes = -1;
            s.sizeUnknown = e.what();
        }
    }
    return s;
}

void PostgresStore::lookup(std::span<const uint32_t> hashes, const PostingSink &sink)
{
    namingShards([&] { lookupPackedPostings(hashes, sink); });
}

void PostgresStore::readLookupRows(std::span<const uint32_t> hashes,
                                   const std::function<void(std::unordered_set<int64_t> removed)> &start,
                                   const std::function<void(const PackedRowView &)> &onRow)
{
    // The buckets of the shifts the visible batches used when last seen; the
    // same statement says which batches are visible now, and asks again in
    // the rare case that one uses a shift not asked for.
    int replaced = 0;  // tries that a merge overtook
    for (;;) {
        std::vector<int64_t> buckets;
        for (int s = 0; s <= kLargestShift; ++s) {
            if (!(((shifts_ | 1u) >> s) & 1))  // shift 0: the rows of single hashes
                continue;
            int32_t previous = -1;
            for (const uint32_t h : hashes) {
                if (h > kPackedHashMask)
                    continue;  // no record has it
                const int32_t b = packedBucket(h, s);
                if (b != previous)
                    buckets.push_back(b);
                previous = b;
            }
        }
        // The reply lists the visible batches and the removed tracks, with
        // their numbers, before the postings (on one server: PostgreSQL
        // reads the parts of a UNION ALL in turn). Once both lists are
        // complete the postings are handed on as they arrive, while the
        // server still reads the rest; rows that come earlier (shards
        // answering in any order) wait until then. On shards every row waits
        // for the check after the statement.
        std::vector<int64_t> visible;  // a handful
        std::unordered_set<int64_t> removed;
        unsigned shifts = 0;
        int64_t batchesListed = -1, removedListed = -1;  // the numbers the reply gives
        struct Waiting {
            PackedRowView row;
            int64_t batch;
            PgResult holder;  // of its bytes
        };
        std::vector<Waiting> waiting;
        bool started = false, overtaken = false;
        const auto listsComplete = [&] {
            return batchesListed == static_cast<int64_t>(visible.size()) &&
                   removedListed == static_cast<int64_t>(removed.size());
        };
        const auto hand = [&](const PackedRowView &row, int64_t batch) {
            if (std::find(visible.begin(), visible.end(), batch) != visible.end())
                onRow(row);  // else of a batch not (or no longer) visible
        };
        const auto startIfComplete = [&] {
            if (started || overtaken || !shards_.empty() || !listsComplete())
                return;
            if ((shifts & ~shifts_) != 0) {
                overtaken = true;  // the rest of the reply is of no use
                return;
            }
            started = true;
            start(std::move(removed));
            for (Waiting &w : waiting)
                hand(w.row, w.batch);
            waiting.clear();
        };
        db_.runByRow("lookup", {arrayOf(buckets)}, true, [&](PgResult &&r) {
            const auto bucket = static_cast<int32_t>(r.binaryInt4(0, 0));
            if (bucket >= 0) {
                if (overtaken)
                    return;
                const PackedRowView row{bucket, r.binaryBytes(0, 2)};
                const int64_t batch = r.binaryInt8(0, 1);
                if (started)
                    hand(row, batch);
                else
                    waiting.push_back({row, batch, std::move(r)});
                return;
            }
            if (bucket == -100) {
                removed.insert(r.binaryInt8(0, 1));
            } else if (bucket == -200) {
                batchesListed = r.binaryInt8(0, 1);
            } else if (bucket == -201) {
                removedListed = r.binaryInt8(0, 1);
            } else {
                const int shift = -1 - bucket;
                if (shift < 0 || shift > kLargestShift)
                    corrupt("a batch has buckets of shift " + std::to_string(shift));
                visible.push_back(r.binaryInt8(0, 1));
                shifts |= 1u << shift;
            }
            startIfComplete();
        });
        if (!started && !overtaken && !listsComplete())
            corrupt("the lookup's reply lists " + std::to_string(visible.size()) + " batches and " +
                    std::to_string(removed.size()) + " removed tracks, not as many as it says");
        if ((shifts & ~shifts_) != 0) {
            shifts_ = shifts;
            continue;
        }
        shifts_ = shifts;
        if (!shards_.empty() && shardedLookupReadHook())
            shardedLookupReadHook()();
        // A shard was read in a snapshot later than the list of batches: if
        // a merge has replaced one of them since, and a later call deleted
        // its rows before this lookup reached a shard, some postings were
        // missed. The merged batch holds them: ask again.
        if (!shards_.empty() && db_.run("still_listed", {arrayOf(visible)}).integer(0, 0) !=
                                    static_cast<int64_t>(visible.size())) {
            if (++replaced == kLookupTries)
                throw StoreError(db_.display() + ": lookup failed: the index was merged during each of " +
                                 std::to_string(kLookupTries) + " tries");
            continue;
        }
        if (!started) {  // shards: every row waited for the check
            started = true;
            start(std::move(removed));
            for (Waiting &w : waiting)
                hand(w.row, w.batch);
        }
        return;
    }
}

void PostgresStore::lookupPackedPostings(std::span<const uint32_t> hashes, const PostingSink &sink)
{
    if (hashes.empty())
        return;
    wanted_.resize((kPackedHashMask + 1) / 64);
    for (const uint32_t h : hashes)
        if (h <= kPackedHashMask)
            wanted_[h >> 6] |= uint64_t{1} << (h & 63);
    struct Clear {
        std::vector<uint64_t> &bits;
        std::span<const uint32_t> hashes;
        ~Clear()
        {
            for (const uint32_t h : hashes)
                if (h <= kPackedHashMask)
                    bits[h >> 6] = 0;
        }
    } clear{wanted_, hashes};
    // The sink sees nothing before the whole reply is in: a statement that
    // fails part way must not have handed out half an answer. The rows are
    // decoded as they arrive.
    std::unordered_set<int64_t> removed;
    struct Found {
        uint32_t hash;
        uint32_t frame;
        int64_t track;
    };
    std::vector<Found> found;
    readLookupRows(
        hashes, [&](std::unordered_set<int64_t> r) { removed = std::move(r); },
        [&](const PackedRowView &row) {
            const bool ok = forEachPackedPosting(row.bucket, row.entries, [&](uint32_t hash, int64_t track, uint32_t frame) {
                if ((wanted_[hash >> 6] >> (hash & 63)) & 1 && (removed.empty() || !removed.count(track)))
                    found.push_back({hash, frame, track});
            });
            if (!ok)
                corrupt("malformed postings in bucket " + std::to_string(row.bucket));
        });
    for (const Found &f : found)
        sink(f.hash, f.track, f.frame);
}

std::unique_ptr<PostingLookup> PostgresStore::beginLookup(std::span<const uint32_t> hashes)
{
    const auto onMalformed = [display = db_.display()](int32_t bucket) {
        throw StoreError(display + ": the index is damaged: malformed postings in bucket " + std::to_string(bucket));
    };
    if (hashes.empty())
        return PackedLookupBuilder(hashes, {}, onMalformed).finish();
    // The shared rows are decoded as they arrive, while the server reads on,
    // and each row's result is freed at once.
    std::optional<PackedLookupBuilder> builder;
    namingShards([&] {
        readLookupRows(
            hashes, [&](std::unordered_set<int64_t> removed) { builder.emplace(hashes, std::move(removed), onMalformed); },
            [&](const PackedRowView &row) { builder->add(row); });
    });
    return builder->finish();
}

} // namespace

void setShardedLookupReadHook(std::function<void()> hook) { shardedLookupReadHook() = std::move(hook); }

std::unique_ptr<FingerprintStore> openPostgresStore(const std::string &location, const PostgresOpenOptions &options)
{
    return std::make_unique<PostgresStore>(location, options);
}

} // namespace sonmark::index
