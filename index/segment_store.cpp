#include "index/segment_store.h"

#include "index/posting_lookup.h"
#include "index/segment_file.h"
#include "index/sqlite_file_access.h"
#include "index/sqlite_statement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace sonmark::index {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kApplicationId = 0x536F6E6D;  // "Sonm", as the single-file layout
constexpr const char *kCatalogueName = "catalogue.sqlite";
constexpr const char *kSegmentSuffix = ".seg";

// Segments merge when this many of one size class follow each other; a
// size class spans a factor of kMergeWidth in postings. Every segment is
// searched by every lookup, so a query costs about a cache miss per hash
// per segment: 4 keeps an index of 1 000 h at about 10 segments (8 left
// 16) for one more rewrite of each record. Segments below the smallest
// class (about 2 h of audio) are cheap to rewrite, so they merge whenever
// four are there: an index of a few dozen tracks stays at 3 segments or
// fewer.
constexpr size_t kMergeWidth = 4;
constexpr double kSmallestClass = 1 << 20;

constexpr const char *kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS tracks(id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL, title TEXT NOT NULL,"
    " artist TEXT NOT NULL, duration REAL NOT NULL, records INTEGER NOT NULL,"
    " content_hash INTEGER NOT NULL UNIQUE, segment INTEGER NOT NULL, file_size INTEGER NOT NULL,"
    " file_modified INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS tracks_by_segment ON tracks(segment)",
    "CREATE TABLE IF NOT EXISTS segments(id INTEGER PRIMARY KEY AUTOINCREMENT, first_track INTEGER NOT NULL,"
    " last_track INTEGER NOT NULL, postings INTEGER NOT NULL, removed_postings INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS removed(track INTEGER PRIMARY KEY, segment INTEGER NOT NULL)",
};

struct SegmentRow {
    int64_t id = 0;
    int64_t firstTrack = 0, lastTrack = 0;
    int64_t postings = 0, removedPostings = 0;
};

int sizeClass(int64_t postings)
{
    const double ratio = static_cast<double>(std::max<int64_t>(postings, 1)) / kSmallestClass;
    return ratio < 1 ? 0 : 1 + static_cast<int>(std::log(ratio) / std::log(static_cast<double>(kMergeWidth)));
}

void syncDirectory(const std::string &dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const std::string why = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        throw StoreError(dir + ": cannot sync the index directory: " + why);
    }
    ::close(fd);
}

class SegmentStore final : public FingerprintStore {
public:
    SegmentStore(const std::string &path, const SegmentOpenOptions &options);
    ~SegmentStore() override;

    IndexSettings settings() const override { return settings_; }
    AddResult addTrack(const TrackMeta &meta, std::span<const Landmark> landmarks) override
    {
        const TrackToAdd one{meta, landmarks};
        return addTracks({&one, 1}).front();
    }
    std::vector<AddResult> addTracks(std::span<const TrackToAdd> batch) override;
    std::optional<int64_t> findContent(uint64_t contentHash) override;
    std::vector<TrackInfo> tracks() override;
    std::optional<TrackInfo> track(int64_t id) override;
    bool removeTrack(int64_t id) override;
    StoreStats stats() override;
    void compact() override;
    void lookup(std::span<const uint32_t> hashes, const PostingSink &sink) override;
    std::unique_ptr<PostingLookup> beginLookup(std::span<const uint32_t> hashes) override;

    struct Loaded {
        SegmentRow row;
        std::shared_ptr<const SegmentReader> reader;
    };

private:

    void close();
    void createSchema(int rate);
    void checkOwnership(int createAtRate, bool mayCreate);
    void readSettings();
    int64_t metaValue(const char *key);
    // Inside a write transaction that writes a segment: the index is of
    // the newest layout from then on.
    void markNewestLayout();
    TrackInfo readTrack(const SqliteStatement &row) const;
    std::string segmentPath(int64_t id) const { return dir_ + "/" + std::to_string(id) + kSegmentSuffix; }
    // In track order: segments hold disjoint runs of tracks, and a merge
    // joins neighbours.
    std::vector<SegmentRow> segmentRows();
    void refresh();
    void mergeTail();
    // Rewrites rows (consecutive segments, in id order) as one segment
    // without removed tracks; inside a write transaction.
    void rewrite(std::span<const SegmentRow> rows, std::vector<std::string> &obsolete);
    void deleteFiles(const std::vector<std::string> &files);
    void requireWritable() const
    {
        if (readOnly_)
            throw StoreError(dir_ + ": opened read-only");
    }
    void removeOrphans();

    std::string dir_;
    bool readOnly_ = false;
    sqlite3 *db_ = nullptr;
    IndexSettings settings_;
    SqliteStatement findContent_, insertTrack_, selectTracks_, selectTrack_, dataVersion_;
    std::vector<Loaded> segments_;
    std::shared_ptr<const std::unordered_set<int64_t>> removed_ = std::make_shared<std::unordered_set<int64_t>>();
    int64_t seenVersion_ = -1;
    bool stale_ = true;
};

SegmentStore::SegmentStore(const std::string &path, const SegmentOpenOptions &options)
    : dir_(path), readOnly_(options.readOnly)
{
    if (!isPersistentName(path))
        throw StoreError((path.empty() ? std::string("\"\"") : path) +
                         ": not a place for an index; an index is a directory on disk (write ./" + path +
                         " for a directory of that name)");
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (fs::exists(status) && !fs::is_directory(status)) {
        if (isSingleFileIndex(path))
            throw StoreError(path + ": an index in the single-file layout of earlier versions; convert it with"
                                    " `sonmark index upgrade --db " + path + "` (or index the tracks again)");
        throw StoreError(path + ": not a sonmark index (not an index directory)");
    }
    const std::string catalogue = path + "/" + kCatalogueName;
    const bool exists = fs::exists(catalogue, ec);
    if (!exists) {
        // Only another process's catalogue, being created, may be there.
        if (fs::exists(status))
            for (const auto &entry : fs::directory_iterator(path, ec))
                if (!entry.path().filename().string().starts_with(kCatalogueName))
                    throw StoreError(path + ": not a sonmark index (a directory of other files)");
        if (options.createAtRate <= 0)
            throw NoIndexError(path + ": no index here (create one with `sonmark index add`)");
        if (!isIndexRate(options.createAtRate))
            throw StoreError(path + ": cannot create an index at " + std::to_string(options.createAtRate) + " Hz");
        // Another process may create it at the same moment: both succeed.
        fs::create_directories(path, ec);
        if (ec)
            throw StoreError(path + ": cannot create the index directory: " + ec.message());
    }
    const bool canWrite = writable(path) && (!exists || writable(catalogue));
    if (!options.readOnly && !canWrite)
        throw StoreError(path + ": the index is read-only (no write permission for it or its catalogue)");
    if (!options.readOnly && exists && fileSize(catalogue + "-shm") >= 0 && !writable(catalogue + "-shm"))
        throw StoreError(catalogue + "-shm is read-only, so the index cannot be written; delete that file while no"
                                     " program uses the index");
    // A reader that cannot write reads the catalogue as immutable, unless
    // a write-ahead log is left over from a crash: that holds committed
    // tracks, and only an ordinary open reads it.
    std::string name = catalogue;
    int flags = SQLITE_OPEN_NOMUTEX;
    const bool readsLeftoverLog = options.readOnly && !canWrite && fileSize(catalogue + "-wal") > 0;
    if (options.readOnly && canWrite)
        rollBackInterruptedWrite(catalogue);
    if (!options.readOnly)
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    else if (canWrite || readsLeftoverLog)
        flags |= SQLITE_OPEN_READONLY;
    else {
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        name = immutableUri(catalogue);
    }
    if (sqlite3_open_v2(name.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError(path + ": cannot open the index: " + message);
    }
    try {
        sqlite3_busy_timeout(db_, kBusyMilliseconds);
        sqlite3_extended_result_codes(db_, 1);
        checkOwnership(options.createAtRate, false);
        if (!options.readOnly) {
            useWriteAheadLog(db_);
            // An add reports "added" only once its commit is on disk.
            sqliteExec(db_, "PRAGMA synchronous=FULL");
            // Again inside a write transaction: of several first writers,
            // one creates the tables, the others find them.
            SqliteTransaction tx(db_);
            checkOwnership(options.createAtRate, true);
            tx.commit();
        }
        readSettings();
        if (options.requireRate > 0 && options.requireRate != settings_.sampleRate)
            throw StoreError("the index was built at " + std::to_string(settings_.sampleRate) +
                             " samples per second, not at the " + std::to_string(options.requireRate) +
                             " asked for; fingerprints only compare at one rate (use --rate " +
                             std::to_string(settings_.sampleRate) + " or another index)");
        findContent_ = SqliteStatement(db_, "SELECT id FROM tracks WHERE content_hash = ?1");
        insertTrack_ = SqliteStatement(db_, "INSERT INTO tracks(path, title, artist, duration, records, content_hash,"
                                            " segment, file_size, file_modified) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?8, ?9)");
        selectTracks_ = SqliteStatement(db_, "SELECT id, path, title, artist, duration, records, content_hash,"
                                             " file_size, file_modified FROM tracks ORDER BY id");
        selectTrack_ = SqliteStatement(db_, "SELECT id, path, title, artist, duration, records, content_hash,"
                                            " file_size, file_modified FROM tracks WHERE id = ?1");
        dataVersion_ = SqliteStatement(db_, "PRAGMA data_version");
    } catch (const StoreError &e) {
        const int code = db_ ? sqlite3_errcode(db_) & 0xFF : SQLITE_OK;
        close();
        if (code == SQLITE_NOTADB)
            throw StoreError(path + ": not a sonmark index (its catalogue is not a database file)");
        if (readsLeftoverLog && (code == SQLITE_CANTOPEN || code == SQLITE_READONLY))
            throw StoreError(path + ": cannot read the index without write access to it: " + catalogue +
                             "-wal holds changes an interrupted writer left; use the index once with write access "
                             "to fold them in");
        const std::string what = e.what();
        if (what.rfind(path, 0) == 0)
            throw;
        if (dynamic_cast<const NoIndexError *>(&e))
            throw NoIndexError(path + ": " + what);
        throw StoreError(path + ": " + what);
    }
}

// Refuses a catalogue that is not ours; an empty one (new, or left by a
// creation that failed) is made an index when mayCreate and a rate is given.
void SegmentStore::checkOwnership(int createAtRate, bool mayCreate)
{
    // One statement, so one snapshot: another writer may create the index
    // between two.
    SqliteStatement probe(db_, "SELECT (SELECT application_id FROM pragma_application_id),"
                               " (SELECT count(*) FROM sqlite_schema)");
    if (!probe.step())
        throw StoreError("cannot read the index");
    const int64_t id = probe.columnInt(0);
    const int64_t tableCount = probe.columnInt(1);
    probe.reset();
    if (id == kApplicationId)
        return;
    if (id != 0 || tableCount != 0)
        throw StoreError("not a sonmark index");
    if (createAtRate <= 0)
        throw NoIndexError("no index here yet (an empty catalogue; `sonmark index add` creates one)");
    if (mayCreate)
        createSchema(createAtRate);
}

SegmentStore::~SegmentStore()
{
    close();
}

void SegmentStore::close()
{
    for (SqliteStatement *s : {&findContent_, &insertTrack_, &selectTracks_, &selectTrack_, &dataVersion_})
        *s = SqliteStatement();
    sqlite3_close(db_);
    db_ = nullptr;
}

void SegmentStore::createSchema(int rate)
{
    for (const char *sql : kSchema)
        sqliteExec(db_, sql);
    SqliteStatement put(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)");
    put.bind(1, std::string_view("sample_rate")).bind(2, int64_t{rate}).run();
    put.bind(1, std::string_view("format_version")).bind(2, int64_t{kFingerprintFormatVersion}).run();
    put.bind(1, std::string_view("layout_version")).bind(2, int64_t{kSegmentLayoutVersion}).run();
    sqliteExec(db_, "PRAGMA application_id = " + std::to_string(kApplicationId));
}

int64_t SegmentStore::metaValue(const char *key)
{
    SqliteStatement get(db_, "SELECT value FROM meta WHERE key = ?1");
    get.bind(1, std::string_view(key));
    if (!get.step())
        throw StoreError(std::string("the index is damaged: it has no ") + key);
    if (get.columnType(0) != SQLITE_INTEGER)
        throw StoreError(std::string("the index is damaged: its ") + key + " is '" + get.columnText(0) +
                         "', not a whole number");
    return get.columnInt(0);
}

void SegmentStore::markNewestLayout()
{
    // Every time, not once per open: a transaction rolled back undoes it.
    SqliteStatement put(db_, "UPDATE meta SET value = ?1 WHERE key = 'layout_version' AND value < ?1");
    put.bind(1, int64_t{kSegmentLayoutVersion}).run();
}

void SegmentStore::readSettings()
{
    const int64_t layout = metaValue("layout_version");
    if (layout < kOldestSegmentLayoutVersion || layout > kSegmentLayoutVersion)
        throw StoreError("the index has layout version " + std::to_string(layout) + ", this program reads versions " +
                         std::to_string(kOldestSegmentLayoutVersion) + " to " + std::to_string(kSegmentLayoutVersion) +
                         "; index the tracks again with this version");
    const int64_t format = metaValue("format_version");
    if (format != kFingerprintFormatVersion)
        throw StoreError("the index has fingerprint format version " + std::to_string(format) +
                         ", this program reads version " + std::to_string(kFingerprintFormatVersion) +
                         "; rebuild the index");
    const int64_t rate = metaValue("sample_rate");
    if (!isIndexRate(rate))
        throw StoreError("the index is damaged: its sample rate is " + std::to_string(rate));
    settings_.formatVersion = static_cast<int>(format);
    settings_.sampleRate = static_cast<int>(rate);
}

std::vector<SegmentRow> SegmentStore::segmentRows()
{
    SqliteStatement q(db_, "SELECT id, first_track, last_track, postings, removed_postings FROM segments ORDER BY first_track");
    std::vector<SegmentRow> rows;
    while (q.step())
        rows.push_back({q.columnInt(0), q.columnInt(1), q.columnInt(2), q.columnInt(3), q.columnInt(4)});
    return rows;
}

// Maps the segments the catalogue lists now, reusing those already mapped.
// A merge in another process may delete a listed file between the read of
// the list and its opening: then the list is read again.
void SegmentStore::refresh()
{
    dataVersion_.step();
    const int64_t version = dataVersion_.columnInt(0);
    dataVersion_.reset();
    if (!stale_ && version == seenVersion_)
        return;
    for (int attempt = 0;; ++attempt) {
        try {
            sqliteExec(db_, "BEGIN DEFERRED");
            std::vector<SegmentRow> rows;
            std::unordered_set<int64_t> removed;
            try {
                rows = segmentRows();
                SqliteStatement q(db_, "SELECT track FROM removed");
                while (q.step())
                    removed.insert(q.columnInt(0));
                q.reset();
                sqliteExec(db_, "COMMIT");
            } catch (...) {
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
            std::map<int64_t, std::shared_ptr<const SegmentReader>> open;
            for (const Loaded &l : segments_)
                open[l.row.id] = l.reader;
            std::vector<Loaded> loaded;
            for (const SegmentRow &row : rows) {
                auto it = open.find(row.id);
                auto reader = it != open.end() ? it->second : std::make_shared<const SegmentReader>(segmentPath(row.id));
                if (reader->firstTrack() != row.firstTrack || reader->lastTrack() != row.lastTrack ||
                    static_cast<int64_t>(reader->postingCount()) != row.postings)
                    reader->corrupt("a segment that does not match the catalogue");
                loaded.push_back({row, std::move(reader)});
            }
            segments_ = std::move(loaded);
            removed_ = std::make_shared<const std::unordered_set<int64_t>>(std::move(removed));
            seenVersion_ = version;
            stale_ = false;
            return;
        } catch (const StoreError &) {
            if (attempt >= 3)
                throw;
        }
    }
}

std::vector<AddResult> SegmentStore::addTracks(std::span<const TrackToAdd> batch)
{
    requireWritable();
    std::vector<AddResult> results;
    {
        SqliteTransaction tx(db_);
        stale_ = true;
        std::unordered_map<uint64_t, int64_t> inBatch;
        struct Added {
            int64_t id;
            std::span<const Landmark> landmarks;
        };
        std::vector<Added> added;
        size_t records = 0;
        for (const TrackToAdd &t : batch) {
            std::optional<int64_t> existing = findContent(t.meta.contentHash);
            if (!existing) {
                auto it = inBatch.find(t.meta.contentHash);
                if (it != inBatch.end())
                    existing = it->second;
            }
            if (existing) {
                results.push_back({*existing, false});
                continue;
            }
            SqliteStatement *insert = &insertTrack_;
            SqliteStatement withId;
            if (t.id != 0) {
                // A given id must be above every id used so far, so that
                // segments keep ascending track ranges.
                SqliteStatement used(db_, "SELECT max(coalesce((SELECT max(id) FROM tracks), 0),"
                                          " coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'tracks'), 0))");
                used.step();
                if (t.id <= used.columnInt(0))
                    throw StoreError(dir_ + ": track id " + std::to_string(t.id) + " is taken or passed");
                withId = SqliteStatement(db_, "INSERT INTO tracks(path, title, artist, duration, records,"
                                              " content_hash, segment, id, file_size, file_modified)"
                                              " VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?8, ?9)");
                withId.bind(7, t.id);
                insert = &withId;
            }
            insert->bind(1, t.meta.path)
                .bind(2, t.meta.title)
                .bind(3, t.meta.artist)
                .bind(4, t.meta.durationSeconds)
                .bind(5, static_cast<int64_t>(t.landmarks.size()))
                .bind(6, static_cast<int64_t>(t.meta.contentHash))
                .bind(8, static_cast<int64_t>(t.meta.fileSize))
                .bind(9, t.meta.fileModifiedNs)
                .run();
            const int64_t id = sqlite3_last_insert_rowid(db_);
            inBatch[t.meta.contentHash] = id;
            added.push_back({id, t.landmarks});
            records += t.landmarks.size();
            results.push_back({id, true});
        }
        if (added.empty()) {
            tx.commit();
            return results;
        }
        const int64_t first = added.front().id, last = added.back().id;
        struct Entry {
            uint32_t hash;
            uint32_t track;  // relative to the first track of the batch
            uint32_t frame;
        };
        std::vector<Entry> entries;
        entries.reserve(records);
        for (const Added &a : added)
            for (const Landmark &l : a.landmarks)
                entries.push_back({l.hash, static_cast<uint32_t>(a.id - first), l.frame});
        std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
            if (a.hash != b.hash)
                return a.hash < b.hash;
            return a.track != b.track ? a.track < b.track : a.frame < b.frame;
        });
        for (const Entry &e : entries)
            if (e.hash >= kHashSpace)
                throw StoreError(dir_ + ": a record with a hash out of range: " + std::to_string(e.hash));
        sqliteExec(db_, "INSERT INTO segments(first_track, last_track, postings, removed_postings) VALUES (" +
                            std::to_string(first) + ", " + std::to_string(last) + ", 0, 0)");
        const int64_t segment = sqlite3_last_insert_rowid(db_);
        const std::string path = segmentPath(segment);
        markNewestLayout();
        size_t distinct = 0;
        for (size_t i = 0; i < entries.size(); ++i)
            distinct += i == 0 || entries[i].hash != entries[i - 1].hash;
        SegmentWriter writer(path + ".tmp", first, last, distinct);
        const Entry *previous = nullptr;
        for (const Entry &e : entries) {
            if (previous && previous->hash == e.hash && previous->track == e.track && previous->frame == e.frame)
                continue;
            writer.add(e.hash, first + e.track, e.frame);
            previous = &e;
        }
        writer.finish();
        if (::rename((path + ".tmp").c_str(), path.c_str()) != 0)
            throw StoreError(path + ": cannot name a new segment: " + std::strerror(errno));
        syncDirectory(dir_);
        SqliteStatement set(db_, "UPDATE segments SET postings = ?1 WHERE id = ?2");
        set.bind(1, static_cast<int64_t>(writer.postings())).bind(2, segment).run();
        SqliteStatement own(db_, "UPDATE tracks SET segment = ?1 WHERE id BETWEEN ?2 AND ?3");
        own.bind(1, segment).bind(2, first).bind(3, last).run();
        tx.commit();
    }
    // The batch is safe; merging is housekeeping that a failure or a kill
    // may interrupt without loss.
    mergeTail();
    return results;
}

void SegmentStore::mergeTail()
{
    std::vector<std::string> obsolete;
    {
        SqliteTransaction tx(db_);
        stale_ = true;
        for (;;) {
            const std::vector<SegmentRow> rows = segmentRows();
            if (rows.size() < kMergeWidth)
                break;
            const int cls = sizeClass(rows.back().postings);
            size_t start = rows.size();
            while (start > 0 && sizeClass(rows[start - 1].postings) <= cls)
                --start;
            if (rows.size() - start < kMergeWidth)
                break;
            rewrite(std::span<const SegmentRow>(rows).subspan(start), obsolete);
        }
        tx.commit();
    }
    deleteFiles(obsolete);
}

void SegmentStore::rewrite(std::span<const SegmentRow> rows, std::vector<std::string> &obsolete)
{
    std::vector<std::shared_ptr<const SegmentReader>> inputs;
    for (const SegmentRow &row : rows) {
        inputs.push_back(std::make_shared<const SegmentReader>(segmentPath(row.id)));
        inputs.back()->willReadInOrder();
    }
    std::vector<int64_t> removedList;
    {
        SqliteStatement q(db_, "SELECT track FROM removed WHERE track BETWEEN ?1 AND ?2");
        q.bind(1, rows.front().firstTrack).bind(2, rows.back().lastTrack);
        while (q.step())
            removedList.push_back(q.columnInt(0));
    }
    const int64_t first = rows.front().firstTrack, last = rows.back().lastTrack;
    std::vector<bool> dead(static_cast<size_t>(last - first + 1), false);
    for (int64_t t : removedList)
        dead[static_cast<size_t>(t - first)] = true;
    // What survives: the first and last live track bound the new segment.
    SqliteStatement live(db_, "SELECT min(id), max(id) FROM tracks WHERE id BETWEEN ?1 AND ?2");
    live.bind(1, first).bind(2, last);
    live.step();
    const bool empty = live.columnIsNull(0);
    const int64_t liveFirst = empty ? 0 : live.columnInt(0), liveLast = empty ? 0 : live.columnInt(1);
    live.reset();

    std::string placeholders;
    for (const SegmentRow &row : rows) {
        if (!placeholders.empty())
            placeholders.push_back(',');
        placeholders.append(std::to_string(row.id));
    }
    sqliteExec(db_, "DELETE FROM segments WHERE id IN (" + placeholders + ")");
    sqliteExec(db_, "DELETE FROM removed WHERE segment IN (" + placeholders + ")");
    for (const SegmentRow &row : rows)
        obsolete.push_back(segmentPath(row.id));
    if (empty)
        return;

    // The union of the inputs' hashes lies between the largest and the sum.
    uint64_t hashEstimate = 0;
    for (const auto &in : inputs)
        hashEstimate += in->hashCount();
    hashEstimate = std::min<uint64_t>(hashEstimate, kHashSpace / 2);
    sqliteExec(db_, "INSERT INTO segments(first_track, last_track, postings, removed_postings) VALUES (" +
                        std::to_string(liveFirst) + ", " + std::to_string(liveLast) + ", 0, 0)");
    const int64_t segment = sqlite3_last_insert_rowid(db_);
    const std::string path = segmentPath(segment);
    markNewestLayout();
    SegmentWriter writer(path + ".tmp", liveFirst, liveLast, hashEstimate);
    std::vector<SegmentReader::Cursor> cursor(inputs.size());
    std::vector<bool> more(inputs.size());
    for (size_t k = 0; k < inputs.size(); ++k)
        more[k] = inputs[k]->next(cursor[k]);
    for (;;) {
        uint32_t hash = kHashSpace;
        for (size_t k = 0; k < inputs.size(); ++k)
            if (more[k])
                hash = std::min(hash, cursor[k].hash);
        if (hash == kHashSpace)
            break;
        // Inputs hold ascending, disjoint track ranges: their postings of
        // one hash follow each other in order.
        for (size_t k = 0; k < inputs.size(); ++k) {
            if (!more[k] || cursor[k].hash != hash)
                continue;
            inputs[k]->forEachAt(cursor[k], [&](int64_t track, uint32_t frame) {
                if (track < first || track > last)
                    inputs[k]->corrupt("a track outside the segment's range");
                if (!dead[static_cast<size_t>(track - first)])
                    writer.add(hash, track, frame);
            });
            const uint32_t previous = cursor[k].hash;
            more[k] = inputs[k]->next(cursor[k]);
            if (more[k] && cursor[k].hash <= previous)
                inputs[k]->corrupt("hashes out of order");
        }
    }
    writer.finish();
    if (::rename((path + ".tmp").c_str(), path.c_str()) != 0)
        throw StoreError(path + ": cannot name a new segment: " + std::strerror(errno));
    syncDirectory(dir_);
    SqliteStatement set(db_, "UPDATE segments SET postings = ?1 WHERE id = ?2");
    set.bind(1, static_cast<int64_t>(writer.postings())).bind(2, segment).run();
    SqliteStatement own(db_, "UPDATE tracks SET segment = ?1 WHERE id BETWEEN ?2 AND ?3");
    own.bind(1, segment).bind(2, liveFirst).bind(3, liveLast).run();
}

void SegmentStore::deleteFiles(const std::vector<std::string> &files)
{
    // After the commit: a reader still mapping one keeps its pages.
    for (const std::string &f : files)
        ::unlink(f.c_str());
}

// Files no committed catalogue lists: left by a killed add or merge. Only
// called inside a write transaction, when no other writer can be midway.
void SegmentStore::removeOrphans()
{
    std::unordered_set<std::string> listed;
    for (const SegmentRow &row : segmentRows())
        listed.insert(std::to_string(row.id) + kSegmentSuffix);
    std::error_code ec;
    std::vector<std::string> orphans;
    for (const auto &entry : fs::directory_iterator(dir_, ec)) {
        const std::string name = entry.path().filename().string();
        const bool segmentFile = name.ends_with(kSegmentSuffix) || name.ends_with(std::string(kSegmentSuffix) + ".tmp");
        if (segmentFile && !listed.count(name))
            orphans.push_back(entry.path().string());
    }
    deleteFiles(orphans);
}

std::optional<int64_t> SegmentStore::findContent(uint64_t contentHash)
{
    findContent_.bind(1, static_cast<int64_t>(contentHash));
    std::optional<int64_t> id;
    if (findContent_.step())
        id = findContent_.columnInt(0);
    findContent_.reset();
    return id;
}

TrackInfo SegmentStore::readTrack(const SqliteStatement &row) const
{
    TrackInfo t;
    t.id = row.columnInt(0);
    const auto damaged = [&](const std::string &what) {
        return StoreError(dir_ + ": the index is damaged: track " + std::to_string(t.id) + " has " + what);
    };
    const auto isNumber = [&](int column) {
        return row.columnType(column) == SQLITE_INTEGER || row.columnType(column) == SQLITE_FLOAT;
    };
    if (row.columnType(1) != SQLITE_TEXT || row.columnType(2) != SQLITE_TEXT || row.columnType(3) != SQLITE_TEXT)
        throw damaged("a name that is not text");
    t.meta.path = row.columnText(1);
    t.meta.title = row.columnText(2);
    t.meta.artist = row.columnText(3);
    t.meta.durationSeconds = row.columnDouble(4);
    // Below ten years: a longer duration is no audio file's.
    if (!isNumber(4) || !(t.meta.durationSeconds >= 0 && t.meta.durationSeconds < 3.2e8))
        throw damaged("a duration of '" + row.columnText(4) + "'");
    if (row.columnType(5) != SQLITE_INTEGER || row.columnInt(5) < 0)
        throw damaged("a record count of '" + row.columnText(5) + "'");
    t.recordCount = static_cast<uint64_t>(row.columnInt(5));
    if (row.columnType(6) != SQLITE_INTEGER || row.columnType(7) != SQLITE_INTEGER ||
        row.columnType(8) != SQLITE_INTEGER)
        throw damaged("a content hash or file stamp that is not a number");
    t.meta.contentHash = static_cast<uint64_t>(row.columnInt(6));
    t.meta.fileSize = static_cast<uint64_t>(row.columnInt(7));
    t.meta.fileModifiedNs = row.columnInt(8);
    return t;
}

std::vector<TrackInfo> SegmentStore::tracks()
{
    std::vector<TrackInfo> out;
    while (selectTracks_.step())
        out.push_back(readTrack(selectTracks_));
    selectTracks_.reset();
    return out;
}

std::optional<TrackInfo> SegmentStore::track(int64_t id)
{
    selectTrack_.bind(1, id);
    std::optional<TrackInfo> t;
    if (selectTrack_.step())
        t = readTrack(selectTrack_);
    selectTrack_.reset();
    return t;
}

bool SegmentStore::removeTrack(int64_t id)
{
    requireWritable();
    std::vector<std::string> obsolete;
    {
        SqliteTransaction tx(db_);
        stale_ = true;
        SqliteStatement q(db_, "SELECT segment, records FROM tracks WHERE id = ?1");
        q.bind(1, id);
        if (!q.step())
            return false;
        const int64_t segment = q.columnInt(0), records = q.columnInt(1);
        q.reset();
        SqliteStatement del(db_, "DELETE FROM tracks WHERE id = ?1");
        del.bind(1, id).run();
        SqliteStatement mark(db_, "INSERT INTO removed(track, segment) VALUES (?1, ?2)");
        mark.bind(1, id).bind(2, segment).run();
        SqliteStatement count(db_, "UPDATE segments SET removed_postings = removed_postings + ?1 WHERE id = ?2");
        count.bind(1, records).bind(2, segment).run();
        // A segment a quarter dead is rewritten at once: the index shrinks
        // as tracks go, and lookups skip few dead postings.
        for (const SegmentRow &row : segmentRows())
            if (row.id == segment && row.removedPostings * 4 >= row.postings)
                rewrite({&row, 1}, obsolete);
        tx.commit();
    }
    deleteFiles(obsolete);
    return true;
}

void SegmentStore::compact()
{
    requireWritable();
    std::vector<std::string> obsolete;
    {
        SqliteTransaction tx(db_);
        stale_ = true;
        removeOrphans();
        const std::vector<SegmentRow> rows = segmentRows();
        // One segment is rewritten too when it has removed tracks or is of
        // an older layout.
        if (rows.size() > 1 ||
            (rows.size() == 1 && (rows.front().removedPostings > 0 ||
                                  SegmentReader(segmentPath(rows.front().id)).version() < kSegmentVersion)))
            rewrite(rows, obsolete);
        tx.commit();
    }
    deleteFiles(obsolete);
    sqliteExec(db_, "VACUUM");
    SqliteStatement checkpoint(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
    checkpoint.step();
}

StoreStats SegmentStore::stats()
{
    StoreStats s;
    SqliteStatement sum(db_, "SELECT count(*), coalesce(sum(duration), 0), coalesce(sum(records), 0) FROM tracks");
    if (sum.step()) {
        s.tracks = sum.columnInt(0);
        s.seconds = sum.columnDouble(1);
        s.records = sum.columnInt(2);
    }
    // The catalogue's pages that hold data, wherever they are now (the file
    // or its log): its size once checkpointed; and the segments.
    SqliteStatement pages(db_, "SELECT page_count - freelist_count, page_size"
                               " FROM pragma_page_count, pragma_freelist_count, pragma_page_size");
    if (pages.step())
        s.bytes = pages.columnInt(0) * pages.columnInt(1);
    pages.reset();
    for (const SegmentRow &row : segmentRows()) {
        const int64_t size = fileSize(segmentPath(row.id));
        if (size > 0)
            s.bytes += size;
    }
    return s;
}

void SegmentStore::lookup(std::span<const uint32_t> hashes, const PostingSink &sink)
{
    refresh();
    for (const Loaded &l : segments_) {
        const SegmentReader &segment = *l.reader;
        if (l.row.removedPostings == 0) {
            for (uint32_t hash : hashes)
                segment.forEach(hash, [&](int64_t track, uint32_t frame) { sink(hash, track, frame); });
        } else {
            for (uint32_t hash : hashes)
                segment.forEach(hash, [&](int64_t track, uint32_t frame) {
                    if (!removed_->count(track))
                        sink(hash, track, frame);
                });
        }
    }
}

// Finds run in batches of this many hashes per segment: the directory
// entries of a batch are read (asked for a batch ahead), each asking for its
// slot's key entry, and only then are the key entries read, so that the
// misses of a batch overlap rather than each find waiting on its own two.
constexpr size_t kFindBatch = 64;
// How many hashes ahead a fetch asks for their postings.
constexpr size_t kPostingsAhead = 4;

// Finds every hash in every segment once; the counts come from the slots'
// headers, except in segments with removed tracks, whose postings of the
// hash are decoded to leave those out.
class SegmentLookup final : public PostingLookup {
public:
    SegmentLookup(std::vector<SegmentStore::Loaded> segments, std::shared_ptr<const std::unordered_set<int64_t>> removed,
                  std::span<const uint32_t> hashes)
        : segments_(std::move(segments)), removed_(std::move(removed)), hashCount_(hashes.size()),
          where_(segments_.size() * hashes.size()), counts_(hashes.size(), 0)
    {
        for (size_t s = 0; s < segments_.size(); ++s) {
            const SegmentReader &segment = *segments_[s].reader;
            const bool someRemoved = segments_[s].row.removedPostings > 0;
            SegmentReader::Located located[kFindBatch];
            bool held[kFindBatch];
            for (size_t i = 0; i < std::min(hashCount_, kFindBatch); ++i)
                segment.prefetchDirectory(hashes[i]);
            for (size_t first = 0; first < hashCount_; first += kFindBatch) {
                const size_t n = std::min(kFindBatch, hashCount_ - first);
                for (size_t j = 0; j < n; ++j) {
                    if (first + j + kFindBatch < hashCount_)
                        segment.prefetchDirectory(hashes[first + j + kFindBatch]);
                    held[j] = segment.locate(hashes[first + j], located[j]);
                }
                for (size_t j = 0; j < n; ++j) {
                    const size_t i = first + j;
                    SegmentReader::HashPostings &w = where_[s * hashCount_ + i];
                    if (!held[j] || !segment.findLocated(hashes[i], located[j], w)) {
                        w = {};
                        continue;
                    }
                    if (!someRemoved) {
                        counts_[i] += w.count;
                        continue;
                    }
                    uint64_t live = 0;
                    auto count = [&](int64_t track, uint32_t) { live += !removed_->count(track); };
                    segment.decode(w, count);
                    counts_[i] += live;
                }
            }
        }
    }

    std::span<const uint64_t> counts() const override { return counts_; }

    void fetch(std::span<const uint32_t> which, std::span<const int64_t> tracks, PostingRuns &out) override
    {
        if (tracks.empty()) {
            uint64_t total = 0;
            for (uint32_t i : which)
                total += counts_[i];
            out.postings.reserve(out.postings.size() + total);
        }
        for (size_t s = 0; s < segments_.size(); ++s) {
            const SegmentReader &segment = *segments_[s].reader;
            const bool someRemoved = segments_[s].row.removedPostings > 0;
            // Only the tracks this segment holds.
            const auto lo = std::lower_bound(tracks.begin(), tracks.end(), segment.firstTrack());
            const auto hi = std::upper_bound(lo, tracks.end(), segment.lastTrack());
            if (!tracks.empty() && lo == hi)
                continue;
            const std::span<const int64_t> here(lo, hi);
            for (size_t k = 0; k < std::min(which.size(), kPostingsAhead); ++k)
                segment.prefetchPostings(where_[s * hashCount_ + which[k]]);
            for (size_t k = 0; k < which.size(); ++k) {
                const uint32_t i = which[k];
                if (k + kPostingsAhead < which.size())
                    segment.prefetchPostings(where_[s * hashCount_ + which[k + kPostingsAhead]]);
                const SegmentReader::HashPostings &w = where_[s * hashCount_ + i];
                if (w.count == 0)
                    continue;
                if (someRemoved || segment.lastTrack() > int64_t{UINT32_MAX}) {
                    auto add = [&](int64_t track, uint32_t frame) {
                        if (!someRemoved || !removed_->count(track))
                            out.add(i, track, frame);
                    };
                    segment.decodeTracks(w, here, add);
                    continue;
                }
                out.open(i);
                auto push = [&](int64_t track, uint32_t frame) { out.push(track, frame); };
                segment.decodeTracks(w, here, push);
                out.close();
            }
        }
    }

    void releasePages() override
    {
        for (const SegmentStore::Loaded &s : segments_)
            s.reader->releasePostingPages();
    }

private:
    std::vector<SegmentStore::Loaded> segments_;
    std::shared_ptr<const std::unordered_set<int64_t>> removed_;
    size_t hashCount_;
    std::vector<SegmentReader::HashPostings> where_;  // per segment, per hash
    std::vector<uint64_t> counts_;
};

std::unique_ptr<PostingLookup> SegmentStore::beginLookup(std::span<const uint32_t> hashes)
{
    refresh();
    return std::make_unique<SegmentLookup>(segments_, removed_, hashes);
}

} // namespace

bool isSingleFileIndex(const std::string &path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return false;
    char head[16] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    return n == sizeof head && std::memcmp(head, "SQLite format 3", 16) == 0;
}

std::unique_ptr<FingerprintStore> openSegmentStore(const std::string &path, const SegmentOpenOptions &options)
{
    return std::make_unique<SegmentStore>(path, options);
}

} // namespace sonmark::index
