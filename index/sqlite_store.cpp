/*
 * Keeps tracks and their fingerprint postings in one SQLite database, with the postings of each
 * bucket packed into a single blob. The constructor settles the path, permissions and open flags,
 * then proves the file is an index, reads its settings and prepares the statements that later
 * calls share. addTrack and removeTrack make all their changes in one write transaction, and
 * lookup reads under one read transaction, so a track and its postings appear or vanish together.
 * Track ids only grow, which lets addTrack append to the end of a blob, while removeTrack has to
 * rebuild each blob that held the track.
 */
#include "index/sqlite_store.h"

#include "index/posting_codec.h"
#include "index/sqlite_file_access.h"
#include "index/sqlite_statement.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace sonmark::index {
namespace {

// Marks the file as ours, so that another SQLite file is not misread.
constexpr int64_t kApplicationId = 0x536F6E6D;  // "Sonm"

// IF NOT EXISTS: a writer that lost the race to create the index finds
// the tables made (it checks again inside its own write transaction, but
// a file of an older, interrupted creation may hold some of them).
constexpr const char *kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS tracks(id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL, title TEXT NOT NULL,"
    " artist TEXT NOT NULL, duration REAL NOT NULL, records INTEGER NOT NULL,"
    " content_hash INTEGER NOT NULL UNIQUE)",
    "CREATE TABLE IF NOT EXISTS postings(bucket INTEGER PRIMARY KEY, data BLOB NOT NULL)",
};

// A read transaction for a series of lookups; ends when it goes out of
// scope (a read has nothing to roll back, so ending it never fails usefully).
class ReadTransaction {
public:
    ReadTransaction(sqlite3 *db, SqliteStatement &begin, SqliteStatement &end) : end_(end)
    {
        // Inside a write transaction (or another read) the lookups simply join it.
        if (sqlite3_get_autocommit(db)) {
            // SQLite does not nest BEGIN, so this runs only in autocommit mode, which means that
            // no transaction is open on the connection.
            begin.run();
            active_ = true;
        }
    }
    ~ReadTransaction()
    {
        // A transaction that was merely joined belongs to the caller; a COMMIT here would end a
        // write halfway.
        if (!active_)
            return;
        // This may run while corrupt() unwinds lookup, and an exception leaving a destructor would
        // then end the program.
        try {
            end_.run();
        } catch (const StoreError &) {
            // SQLite ends the transaction with the connection.
        }
    }
    ReadTransaction(const ReadTransaction &) = delete;
    ReadTransaction &operator=(const ReadTransaction &) = delete;

private:
    SqliteStatement &end_;
    bool active_ = false;
};

class SqliteStore final : public FingerprintStore {
public:
    SqliteStore(const std::string &path, const SqliteOpenOptions &options);
    ~SqliteStore() override;

    IndexSettings settings() const override { return settings_; }
    AddResult addTrack(const TrackMeta &meta, std::span<const Landmark> landmarks) override;
    std::optional<int64_t> findContent(uint64_t contentHash) override;
    std::vector<TrackInfo> tracks() override;
    std::optional<TrackInfo> track(int64_t id) override;
    bool removeTrack(int64_t id) override;
    StoreStats stats() override;
    void lookup(std::span<const uint32_t> hashes, const PostingSink &sink) override;

private:
    void close();
    void checkOwnership(int createAtRate, bool mayCreate);
    void createSchema(int rate);
    void readSettings();
    int64_t metaValue(const char *key);
    TrackInfo readTrack(const SqliteStatement &row) const;
    [[noreturn]] void corrupt(int64_t bucket) const;

    std::string path_;
    sqlite3 *db_ = nullptr;
    // Filled once by readSettings, so settings() needs no query.
    IndexSettings settings_;
    SqliteStatement findContent_, insertTrack_, selectTracks_, selectTrack_, deleteTrack_;
    SqliteStatement selectBucket_, upsertBucket_, deleteBucket_, scanBuckets_;
    SqliteStatement beginRead_, endRead_;
};

SqliteStore::SqliteStore(const std::string &path, const SqliteOpenOptions &options) : path_(path)
{
    if (!isPersistentName(path))
        throw StoreError((path.empty() ? std::string("\"\"") : path) +
                         ": not a file name; an index is a file on disk (write ./" + path + " for a file of that name)");
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode))
        throw StoreError(path + ": not a regular file, so not an index");
    // Tested before the rate itself, so that a rate of 0 is reported as a missing index and not as
    // a bad rate.
    if (!exists && options.createAtRate <= 0)
        throw NoIndexError(path + ": no index here (create one with `sonmark index add`)");
    if (!exists && !isIndexRate(options.createAtRate))
        throw StoreError(path + ": cannot create an index at " + std::to_string(options.createAtRate) + " Hz");
    // The directory counts too, because SQLite creates the -wal and -shm files beside the
    // database.
    const std::string directory = directoryOf(path);
    const bool canWrite = writable(directory) && (!exists || writable(path));
    if (!options.readOnly && !canWrite)
        throw StoreError(path + (exists ? ": the index is read-only (no write permission for it or for " + directory + ")"
                                        : ": cannot create the index (no write permission for " + directory + ")"));
    if (!options.readOnly && exists && fileSize(path + "-shm") >= 0 && !writable(path + "-shm"))
        throw StoreError(path + "-shm is read-only, so the index cannot be written; delete that file while no "
                                "program uses the index");

    // A reader that cannot write the file or its directory reads it as
    // immutable, unless a write-ahead log is left over from a crash: that
    // holds committed tracks, and only an ordinary open reads it.
    std::string name = path;
    // NOMUTEX turns off SQLite's own locking of the connection, so one store must not be used by
    // two threads at once. The shared statements and their bindings need the same care.
    int flags = SQLITE_OPEN_NOMUTEX;
    const bool readsLeftoverLog = options.readOnly && !canWrite && fileSize(path + "-wal") > 0;
    if (options.readOnly && canWrite)
        rollBackInterruptedWrite(path);
    // CREATE is given only when stat found no file. If an existing index disappears before the
    // open, the open fails and no empty database takes its place.
    if (!options.readOnly)
        flags |= SQLITE_OPEN_READWRITE | (exists ? 0 : SQLITE_OPEN_CREATE);
    else if (canWrite || readsLeftoverLog)
        flags |= SQLITE_OPEN_READONLY;
    else {
        // Without the URI flag SQLite could take the immutable setting for part of a file name.
        // Immutable means no locks and no look at a log, hence the test for a leftover one above.
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        name = immutableUri(path);
    }
    if (sqlite3_open_v2(name.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails. It owns the message, so
        // the text is copied before the close.
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw StoreError(path + ": cannot open the index: " + message);
    }
    // A constructor that throws never gets its destructor run, so the handler below has to close
    // the connection itself.
    try {
        sqlite3_busy_timeout(db_, kBusyMilliseconds);
        // Extended codes carry the detail in the upper bits, which is why the handler masks with
        // 0xFF: 1288 (a kind of SQLITE_READONLY) & 0xFF is 8, SQLITE_READONLY itself.
        sqlite3_extended_result_codes(db_, 1);
        // This first check creates nothing. It must precede the switch to write-ahead logging,
        // which is recorded in the file and would alter a database that is not ours.
        checkOwnership(options.createAtRate, false);
        if (!options.readOnly) {
            useWriteAheadLog(db_);
            // FULL: the log is synced at every commit, so a commit that has
            // returned survives a power cut (NORMAL syncs only at checkpoints).
            sqliteExec(db_, "PRAGMA synchronous=FULL");
            // Again inside a write transaction: of several first writers,
            // one creates the tables, the others find them.
            SqliteTransaction tx(db_);
            checkOwnership(options.createAtRate, true);
            tx.commit();
        }
        // Read back even when this call asked for a new index: another writer may have created it
        // first at a different rate, and the rate in the file is the one that counts.
        readSettings();
        if (options.requireRate > 0 && options.requireRate != settings_.sampleRate)
            throw StoreError(path + ": the index was built at " + std::to_string(settings_.sampleRate) +
                             " samples per second, not at the " + std::to_string(options.requireRate) +
                             " asked for; fingerprints only compare at one rate (use --rate " +
                             std::to_string(settings_.sampleRate) + " or another index)");

        // Prepared only now, because SQLite looks up table names when it compiles a statement and
        // a new file has no tables before createSchema.
        findContent_ = SqliteStatement(db_, "SELECT id FROM tracks WHERE content_hash = ?1");
        insertTrack_ = SqliteStatement(db_, "INSERT INTO tracks(path, title, artist, duration, records, content_hash)"
                                            " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        // readTrack takes these columns by number, 0 to 6, so this list, the one in selectTrack_
        // and readTrack must change together.
        selectTracks_ = SqliteStatement(db_, "SELECT id, path, title, artist, duration, records, content_hash"
                                             " FROM tracks ORDER BY id");
        selectTrack_ = SqliteStatement(db_, "SELECT id, path, title, artist, duration, records, content_hash"
                                            " FROM tracks WHERE id = ?1");
        deleteTrack_ = SqliteStatement(db_, "DELETE FROM tracks WHERE id = ?1");
        selectBucket_ = SqliteStatement(db_, "SELECT data FROM postings WHERE bucket = ?1");
        // Replaces the whole blob, so callers pass the bucket's complete list and not just the new
        // entries.
        upsertBucket_ = SqliteStatement(db_, "INSERT INTO postings(bucket, data) VALUES (?1, ?2)"
                                             " ON CONFLICT(bucket) DO UPDATE SET data = excluded.data");
        deleteBucket_ = SqliteStatement(db_, "DELETE FROM postings WHERE bucket = ?1");
        scanBuckets_ = SqliteStatement(db_, "SELECT bucket, data FROM postings ORDER BY bucket");
        beginRead_ = SqliteStatement(db_, "BEGIN DEFERRED");
        endRead_ = SqliteStatement(db_, "COMMIT");
    } catch (const StoreError &e) {
        // Taken before close(), which gives up the connection that holds the code.
        const int code = db_ ? sqlite3_errcode(db_) & 0xFF : SQLITE_OK;
        close();
        if (code == SQLITE_NOTADB)
            throw StoreError(path + ": not a sonmark index (not a database file)");
        if (readsLeftoverLog && (code == SQLITE_CANTOPEN || code == SQLITE_READONLY))
            throw StoreError(path + ": cannot read the index without write access to " + directory + ": " + path +
                             "-wal holds changes an interrupted writer left; use the index once with write access "
                             "to fold them in");
        const std::string what = e.what();
        // Messages from checkOwnership already begin with the path and pass unchanged; the bare
        // throw also keeps their type, such as NoIndexError. Those from readSettings do not: "the
        // index is damaged: ..." becomes "a.db: the index is damaged: ..." for a file a.db.
        if (what.rfind(path, 0) == 0)
            throw;
        throw StoreError(path + ": " + what);
    }
}

SqliteStore::~SqliteStore()
{
    close();
}

// A new statement member must be added to this list. Members are destroyed only after the
// destructor's body has run, too late for sqlite3_close.
void SqliteStore::close()
{
    // Statements first: SQLite does not close a connection with live ones.
    for (SqliteStatement *s : {&findContent_, &insertTrack_, &selectTracks_, &selectTrack_, &deleteTrack_,
                               &selectBucket_, &upsertBucket_, &deleteBucket_, &scanBuckets_, &beginRead_,
                               &endRead_})
        *s = SqliteStatement();
    sqlite3_close(db_);
    db_ = nullptr;
}

// Refuses a file that is not ours; an empty one (new, or left by a
// creation that failed) is made an index when mayCreate and a rate is given.
void SqliteStore::checkOwnership(int createAtRate, bool mayCreate)
{
    // One statement, so one snapshot: another writer may create the index
    // between two.
    SqliteStatement probe(db_, "SELECT (SELECT application_id FROM pragma_application_id),"
                               " (SELECT count(*) FROM sqlite_schema)");
    if (!probe.step())
        throw StoreError(path_ + ": cannot read the index");
    const int64_t id = probe.columnInt(0);
    const int64_t tableCount = probe.columnInt(1);
    // Both values are copied out first; rewinding then leaves no read pending while createSchema
    // makes tables.
    probe.reset();
    if (id == kApplicationId)
        return;
    // Our id is absent here, so only a database with id 0 and no tables counts as empty. Id 0 with
    // three tables is some other program's, and so is a foreign id with none.
    if (id != 0 || tableCount != 0)
        throw StoreError(path_ + ": not a sonmark index");
    if (createAtRate <= 0)  // an empty file: no index yet, as when there is no file
        throw NoIndexError(path_ + ": no index here yet (an empty database; `sonmark index add` creates one)");
    // In the constructor's first check an empty file with a rate given falls through here
    // untouched; the second check, inside the write transaction, creates the tables.
    if (mayCreate)
        createSchema(createAtRate);
}

// Runs inside the caller's write transaction.
void SqliteStore::createSchema(int rate)
{
    // The array holds three statements: the adjacent string literals of the tracks table join into
    // one, so a comma between them would split it into broken SQL.
    for (const char *sql : kSchema)
        sqliteExec(db_, sql);
    SqliteStatement put(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)");
    // The braces choose the overload: a plain int converts equally well to int64_t and double, and
    // the call would be ambiguous. Each run() resets the statement for the next pair.
    put.bind(1, std::string_view("sample_rate")).bind(2, int64_t{rate}).run();
    put.bind(1, std::string_view("format_version")).bind(2, int64_t{kFingerprintFormatVersion}).run();
    put.bind(1, std::string_view("bucket_bits")).bind(2, int64_t{kBucketBits}).run();
    sqliteExec(db_, "PRAGMA application_id = " + std::to_string(kApplicationId));
}

int64_t SqliteStore::metaValue(const char *key)
{
    SqliteStatement get(db_, "SELECT value FROM meta WHERE key = ?1");
    get.bind(1, std::string_view(key));
    if (!get.step())
        throw StoreError(std::string("the index is damaged: it has no ") + key);
    // A column type in SQLite is a preference, not a guarantee. Text such as 'abc' can sit in an
    // INTEGER column, and columnInt would turn it into 0.
    if (get.columnType(0) != SQLITE_INTEGER)
        throw StoreError(std::string("the index is damaged: its ") + key + " is '" + get.columnText(0) +
                         "', not a whole number");
    return get.columnInt(0);
}

void SqliteStore::readSettings()
{
    const int64_t version = metaValue("format_version");
    if (version != kFingerprintFormatVersion)
        throw StoreError("the index has fingerprint format version " + std::to_string(version) +
                         ", this program reads version " + std::to_string(kFingerprintFormatVersion) +
                         "; rebuild the index");
    // The comparison above was made in 64 bits, so the narrowing loses nothing.
    settings_.formatVersion = static_cast<int>(version);
    // The bucket number is the hash without its low bits, and those bits sit in the entry key. A
    // file split at another bit would answer lookups from the wrong rows.
    if (metaValue("bucket_bits") != kBucketBits)
        throw StoreError("the index uses another posting layout; rebuild the index");
    const int64_t rate = metaValue("sample_rate");
    if (!isIndexRate(rate))
        throw StoreError("the index is damaged: its sample rate " + std::to_string(rate) + " is not one it can be built at");
    settings_.sampleRate = static_cast<int>(rate);
}

// Callers reset the statement they were stepping first, so that it does not stay on a row after
// the throw.
void SqliteStore::corrupt(int64_t bucket) const
{
    throw StoreError(path_ + ": corrupt postings in bucket " + std::to_string(bucket));
}

AddResult SqliteStore::addTrack(const TrackMeta &meta, std::span<const Landmark> landmarks)
{
    // Begun before the content check, so that no other writer can add the same content between the
    // check and the insert. A throw further down also takes back the track row.
    SqliteTransaction tx(db_);
    if (auto existing = findContent(meta.contentHash)) {
        tx.commit();
        return {*existing, false};
    }
    insertTrack_.bind(1, meta.path)
        .bind(2, meta.title)
        .bind(3, meta.artist)
        .bind(4, meta.durationSeconds)
        .bind(5, static_cast<int64_t>(landmarks.size()))
        .bind(6, static_cast<int64_t>(meta.contentHash))
        .run();
    // Kept per connection, so other writers do not disturb it. AUTOINCREMENT makes the id larger
    // than any used before, which the order check on the blobs below relies on.
    const int64_t id = sqlite3_last_insert_rowid(db_);

    struct Keyed {
        uint32_t bucket;
        uint64_t key;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(landmarks.size());
    for (const Landmark &l : landmarks)
        keyed.push_back({bucketOf(l.hash), entryKey(l.frame, l.hash)});
    // Groups the landmarks so that each bucket's blob is read and written once: buckets 7, 3, 7
    // become 3, 7, 7, two updates and not three. Within a bucket the keys ascend.
    std::sort(keyed.begin(), keyed.end(),
              [](const Keyed &a, const Keyed &b) { return a.bucket != b.bucket ? a.bucket < b.bucket : a.key < b.key; });
    // std::unique drops only equal neighbours, so it depends on the sort above. The record count
    // stored with the track was taken before this step.
    keyed.erase(std::unique(keyed.begin(), keyed.end(),
                            [](const Keyed &a, const Keyed &b) { return a.bucket == b.bucket && a.key == b.key; }),
                keyed.end());

    std::vector<PostingEntry> entries;
    std::string data;
    // The inner loop does the advancing and stops at the next bucket. With buckets 3, 7, 7, i goes
    // from 0 to 1 and then to 3.
    for (size_t i = 0; i < keyed.size();) {
        const uint32_t bucket = keyed[i].bucket;
        entries.clear();
        for (; i < keyed.size() && keyed[i].bucket == bucket; ++i)
            entries.push_back({id, keyed[i].key});
        data.clear();
        // 0 means that no track comes before; real ids start at 1.
        int64_t last = 0;
        selectBucket_.bind(1, int64_t{bucket});
        if (selectBucket_.step()) {
            const auto bytes = selectBucket_.columnBlob(0);
            const auto lastTrack = lastTrackOf(bytes);
            // The blob must end with an older track. For new id 12, a blob ending at track 9 is
            // accepted; one ending at 12 or later contradicts the growing ids.
            if (!lastTrack || *lastTrack >= id) {
                selectBucket_.reset();
                corrupt(bucket);
            }
            // The bytes belong to SQLite and last only until the statement moves on, so they are
            // copied before the reset.
            data.assign(reinterpret_cast<const char *>(bytes.data()), bytes.size());
            last = *lastTrack;
        }
        selectBucket_.reset();
        appendPostings(data, last, entries);
        upsertBucket_.bind(1, int64_t{bucket})
            .bindBlob(2, {reinterpret_cast<const unsigned char *>(data.data()), data.size()})
            .run();
    }
    tx.commit();
    return {id, true};
}

std::optional<int64_t> SqliteStore::findContent(uint64_t contentHash)
{
    // SQLite integers are signed, so the hash is stored by its bit pattern: 18446744073709551615
    // becomes -1. addTrack and readTrack convert the same way, and all three must agree.
    findContent_.bind(1, static_cast<int64_t>(contentHash));
    std::optional<int64_t> id;
    if (findContent_.step())
        id = findContent_.columnInt(0);
    findContent_.reset();
    return id;
}

TrackInfo SqliteStore::readTrack(const SqliteStatement &row) const
{
    TrackInfo t;
    t.id = row.columnInt(0);
    const auto damaged = [&](const char *what) {
        return StoreError(path_ + ": the index is damaged: track " + std::to_string(t.id) + " has " + what);
    };
    const auto isNumber = [&](int column) {
        return row.columnType(column) == SQLITE_INTEGER || row.columnType(column) == SQLITE_FLOAT;
    };
    // Types are checked on the stored values, since SQLite would otherwise convert a number or a
    // blob to text without complaint.
    if (row.columnType(1) != SQLITE_TEXT || row.columnType(2) != SQLITE_TEXT || row.columnType(3) != SQLITE_TEXT)
        throw damaged("a name that is not text");
    t.meta.path = row.columnText(1);
    t.meta.title = row.columnText(2);
    t.meta.artist = row.columnText(3);
    // Text that is no number reads as 0.0 here, which is in range; the type test in the next
    // condition is what rejects it.
    t.meta.durationSeconds = row.columnDouble(4);
    // Below ten years: a longer duration is no audio file's.
    if (!isNumber(4) || !(t.meta.durationSeconds >= 0 && t.meta.durationSeconds < 3.2e8))
        throw damaged(("a duration of '" + row.columnText(4) + "'").c_str());
    // A negative count is refused before the cast, which would turn -1 into 18446744073709551615.
    if (row.columnType(5) != SQLITE_INTEGER || row.columnInt(5) < 0)
        throw damaged(("a record count of '" + row.columnText(5) + "'").c_str());
    t.recordCount = static_cast<uint64_t>(row.columnInt(5));
    // No range test: each 64-bit pattern, negative ones included, is a possible hash.
    if (row.columnType(6) != SQLITE_INTEGER)
        throw damaged("a content hash that is not a number");
    t.meta.contentHash = static_cast<uint64_t>(row.columnInt(6));
    return t;
}

std::vector<TrackInfo> SqliteStore::tracks()
{
    std::vector<TrackInfo> out;
    // One damaged row fails the whole listing through readTrack, and is not quietly left out.
    while (selectTracks_.step())
        out.push_back(readTrack(selectTracks_));
    selectTracks_.reset();
    return out;
}

std::optional<TrackInfo> SqliteStore::track(int64_t id)
{
    selectTrack_.bind(1, id);
    std::optional<TrackInfo> t;
    if (selectTrack_.step())
        t = readTrack(selectTrack_);
    selectTrack_.reset();
    return t;
}

bool SqliteStore::removeTrack(int64_t id)
{
    SqliteTransaction tx(db_);
    // Leaving without commit rolls back a transaction that has changed nothing.
    if (!track(id))
        return false;
    // Every bucket may hold entries of the track: rewrite those that do.
    struct Change {
        int64_t bucket;
        std::string data;
    };
    // Changes are collected and applied after the scan, because SQLite does not define what a
    // running SELECT sees of rows changed under it. The rewritten blobs are all held in memory
    // until then.
    std::vector<Change> changes;
    std::vector<PostingEntry> kept;
    while (scanBuckets_.step()) {
        const int64_t bucket = scanBuckets_.columnInt(0);
        const auto bytes = scanBuckets_.columnBlob(1);
        kept.clear();
        bool found = false;
        const bool ok = forEachPosting(bytes, [&](const PostingEntry &e) {
            if (e.track == id)
                found = true;
            else
                kept.push_back(e);
        });
        if (!ok) {
            scanBuckets_.reset();
            corrupt(bucket);
        }
        // Buckets without the track are left alone. One with entries of tracks 4 and 9 is encoded
        // afresh with track 4 only when 9 is removed, starting from 0 as for a new bucket.
        if (found) {
            Change c{bucket, {}};
            appendPostings(c.data, 0, kept);
            changes.push_back(std::move(c));
        }
    }
    scanBuckets_.reset();
    // Empty data means that the track was alone in the bucket, so the row goes, and a later
    // addTrack starts that bucket anew.
    for (const Change &c : changes) {
        if (c.data.empty())
            deleteBucket_.bind(1, c.bucket).run();
        else
            upsertBucket_.bind(1, c.bucket)
                .bindBlob(2, {reinterpret_cast<const unsigned char *>(c.data.data()), c.data.size()})
                .run();
    }
    // AUTOINCREMENT does not hand the freed id out again, even if it was the highest.
    deleteTrack_.bind(1, id).run();
    tx.commit();
    return true;
}

StoreStats SqliteStore::stats()
{
    StoreStats s;
    // sum() over no rows is NULL, so coalesce makes an empty index report 0.
    SqliteStatement sum(db_, "SELECT count(*), coalesce(sum(duration), 0), coalesce(sum(records), 0) FROM tracks");
    if (sum.step()) {
        s.tracks = sum.columnInt(0);
        s.seconds = sum.columnDouble(1);
        s.records = sum.columnInt(2);
    }
    // The pages that hold data, wherever they are now (the file or the
    // write-ahead log, which also keeps superseded copies): the size the
    // index has once checkpointed, free pages left out.
    SqliteStatement pages(db_, "SELECT page_count - freelist_count, page_size"
                               " FROM pragma_page_count, pragma_freelist_count, pragma_page_size");
    if (pages.step())
        s.bytes = pages.columnInt(0) * pages.columnInt(1);
    return s;
}

// The sink is called while selectBucket_ is on a row, so it must not call back into this store's
// lookup or addTrack, which use the same statement.
void SqliteStore::lookup(std::span<const uint32_t> hashes, const PostingSink &sink)
{
    // One read transaction for all buckets: a consistent view, and the WAL
    // read lock is taken once instead of once per bucket.
    ReadTransaction tx(db_, beginRead_, endRead_);
    // Only neighbours of the same bucket are merged, so sorted hashes read each blob once. Buckets
    // A, B, A take three searches, and a hash present in both A runs is reported twice; within one
    // run a repeat sets the same bit and is reported once.
    for (size_t i = 0; i < hashes.size();) {
        const uint32_t bucket = bucketOf(hashes[i]);
        uint64_t wanted = 0;
        // One bit for each wanted low value, so the mask may not exceed 63. Low values 3 and 5
        // give 8 + 32 = 40; an entry with 5 passes, as 40 >> 5 & 1 is 1, and one with 4 gives 0.
        for (; i < hashes.size() && bucketOf(hashes[i]) == bucket; ++i)
            wanted |= uint64_t{1} << (hashes[i] & kBucketLowMask);
        // If a sink threw during an earlier lookup, the statement may still be on a row, and
        // SQLite refuses new bindings until it is reset.
        selectBucket_.reset();
        selectBucket_.bind(1, int64_t{bucket});
        if (selectBucket_.step()) {
            const bool ok = forEachPosting(selectBucket_.columnBlob(0), [&](const PostingEntry &e) {
                // The key holds the frame above the low hash bits. Joining bucket and low bits
                // gives the sink the full hash that was asked for.
                const auto low = static_cast<uint32_t>(e.key & kBucketLowMask);
                if (wanted >> low & 1)
                    sink((bucket << kBucketBits) | low, e.track, static_cast<uint32_t>(e.key >> kBucketBits));
            });
            // The sink may already have received entries of this bucket, so a caller that catches
            // the error should discard what it gathered.
            if (!ok) {
                selectBucket_.reset();
                corrupt(bucket);
            }
        }
        selectBucket_.reset();
    }
}

} // namespace

std::unique_ptr<FingerprintStore> openSqliteStore(const std::string &path, const SqliteOpenOptions &options)
{
    return std::make_unique<SqliteStore>(path, options);
}

} // namespace sonmark::index
