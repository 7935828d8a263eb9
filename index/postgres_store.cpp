#include "index/postgres_store.h"

#include "index/connection_string.h"
#include "index/pg_connection.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace sonmark::index {
namespace {

// The row layout of this store; bumped when its tables change meaning.
constexpr int kPostgresLayout = 2;

// Serialises creation of the tables by concurrent first writers.
constexpr const char *kCreateLock = "SELECT pg_advisory_xact_lock(5363746)";

constexpr const char *kSchema[] = {
    "CREATE TABLE IF NOT EXISTS sonmark_meta(key text PRIMARY KEY, value bigint NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sonmark_tracks(id bigserial PRIMARY KEY, path text NOT NULL, title text NOT NULL,"
    " artist text NOT NULL, duration double precision NOT NULL, records bigint NOT NULL,"
    " content_hash bigint NOT NULL UNIQUE)",
    "CREATE TABLE IF NOT EXISTS sonmark_postings(hash integer NOT NULL, track bigint NOT NULL, frame integer NOT NULL)",
    // The only index of the big table serves the hot path, and holds the
    // whole row: a lookup reads each hash's postings side by side in the
    // index (an index-only scan once vacuum has marked the pages visible)
    // instead of one scattered table page per posting. Removing a track
    // scans the table: rare, and it keeps loading fast.
    "CREATE INDEX IF NOT EXISTS sonmark_postings_by_hash ON sonmark_postings(hash) INCLUDE (track, frame)",
};

constexpr const char *kTrackColumns = "id, path, title, artist, duration, records, content_hash";

void appendNumber(std::string &out, int64_t v)
{
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    out.append(buffer, end);
}

// The column is a signed 32-bit integer; hashes are stored by their bits.
int64_t hashColumn(uint32_t hash)
{
    return static_cast<int32_t>(hash);
}

class PostgresStore final : public FingerprintStore {
public:
    PostgresStore(const std::string &location, const PostgresOpenOptions &options);

    IndexSettings settings() const override { return settings_; }
    AddResult addTrack(const TrackMeta &meta, std::span<const Landmark> landmarks) override;
    std::optional<int64_t> findContent(uint64_t contentHash) override;
    std::vector<TrackInfo> tracks() override;
    std::optional<TrackInfo> track(int64_t id) override;
    bool removeTrack(int64_t id) override;
    StoreStats stats() override;
    void lookup(std::span<const uint32_t> hashes, const PostingSink &sink) override;

private:
    bool hasIndex();
    void createSchema(int rate);
    void readSettings();
    void prepareStatements();
    TrackInfo readTrack(const PgResult &r, int row) const;

    PgConnection db_;
    IndexSettings settings_;
};

PostgresStore::PostgresStore(const std::string &location, const PostgresOpenOptions &options)
    : db_(resolveConnection(location), redactedConnection(location), options.waitSeconds)
{
    db_.exec("SET client_min_messages = warning");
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
    if (layout != kPostgresLayout)
        throw StoreError(db_.display() + ": the index uses another table layout; rebuild the index");
    if (!isIndexRate(rate))
        throw StoreError(db_.display() + ": the index is damaged: its sample rate " + std::to_string(rate) +
                         " is not one it can be built at");
    settings_.sampleRate = static_cast<int>(rate);
    settings_.formatVersion = static_cast<int>(version);
}

void PostgresStore::prepareStatements()
{
    const std::string columns = kTrackColumns;
    db_.prepare("find_content", "SELECT id FROM sonmark_tracks WHERE content_hash = $1");
    db_.prepare("insert_track",
                "INSERT INTO sonmark_tracks(path, title, artist, duration, records, content_hash)"
                " VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (content_hash) DO NOTHING RETURNING id");
    db_.prepare("select_tracks", "SELECT " + columns + " FROM sonmark_tracks ORDER BY id");
    db_.prepare("select_track", "SELECT " + columns + " FROM sonmark_tracks WHERE id = $1");
    db_.prepare("delete_track", "DELETE FROM sonmark_tracks WHERE id = $1");
    db_.prepare("delete_postings", "DELETE FROM sonmark_postings WHERE track = $1");
    db_.prepare("lookup", "SELECT hash, track, frame FROM sonmark_postings WHERE hash = ANY($1::integer[])");
    db_.prepare("sum_tracks",
                "SELECT count(*), coalesce(sum(duration), 0), coalesce(sum(records), 0) FROM sonmark_tracks");
    db_.prepare("size", "SELECT pg_total_relation_size('sonmark_postings') + pg_total_relation_size('sonmark_tracks')"
                        " + pg_total_relation_size('sonmark_meta')");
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
        throw StoreError(db_.display() + ": the index is damaged: track " + std::to_string(t.id) +
                         " has a duration of " + r.text(row, 4) + " s and " + r.text(row, 5) + " records");
    return t;
}

AddResult PostgresStore::addTrack(const TrackMeta &meta, std::span<const Landmark> landmarks)
{
    std::vector<Landmark> records(landmarks.begin(), landmarks.end());
    std::sort(records.begin(), records.end(), [](const Landmark &a, const Landmark &b) {
        return a.hash != b.hash ? a.hash < b.hash : a.frame < b.frame;
    });
    records.erase(std::unique(records.begin(), records.end()), records.end());

    PgTransaction tx(db_);
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.17g", meta.durationSeconds);
    const std::string contentHash = std::to_string(static_cast<int64_t>(meta.contentHash));
    const PgResult inserted = db_.run("insert_track", {meta.path, meta.title, meta.artist, duration,
                                                       std::to_string(records.size()), contentHash});
    if (inserted.rows() == 0) {  // the same content is indexed already
        const auto existing = findContent(meta.contentHash);
        tx.commit();
        if (!existing)
            throw StoreError(db_.display() + ": a track with this content vanished during the add");
        return {*existing, false};
    }
    const int64_t id = inserted.integer(0, 0);

    // COPY's text format: hash, track, frame; tab-separated lines.
    std::string rows;
    rows.reserve(records.size() * 20);
    std::string trackField = "\t" + std::to_string(id) + "\t";
    for (const Landmark &l : records) {
        appendNumber(rows, hashColumn(l.hash));
        rows += trackField;
        appendNumber(rows, l.frame);
        rows += '\n';
    }
    db_.copyIn("COPY sonmark_postings(hash, track, frame) FROM STDIN", rows);
    tx.commit();
    return {id, true};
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
    const std::string key = std::to_string(id);
    if (db_.run("delete_track", {key}).affectedRows() == 0)
        return false;  // the transaction rolls back, nothing changed
    db_.run("delete_postings", {key});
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
    return s;
}

void PostgresStore::lookup(std::span<const uint32_t> hashes, const PostingSink &sink)
{
    if (hashes.empty())
        return;
    // One array parameter: one round trip whatever the query's length.
    std::string array = "{";
    for (const uint32_t h : hashes) {
        if (array.size() > 1)
            array += ',';
        appendNumber(array, hashColumn(h));
    }
    array += '}';
    const PgResult r = db_.run("lookup", {array}, true);
    for (int i = 0; i < r.rows(); ++i) {
        const int64_t track = r.binaryInt8(i, 1);
        if (track <= 0)
            db_.fail("corrupt postings (a record of track " + std::to_string(track) + ")", nullptr);
        sink(r.binaryInt4(i, 0), track, r.binaryInt4(i, 2));
    }
}

} // namespace

std::unique_ptr<FingerprintStore> openPostgresStore(const std::string &location, const PostgresOpenOptions &options)
{
    return std::make_unique<PostgresStore>(location, options);
}

} // namespace sonmark::index
