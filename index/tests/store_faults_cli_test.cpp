// The index commands against faults of the store, end to end through the
// built tool: names that are no index, concurrent creation, paths that name
// several tracks, damaged indexes, a store that fails part-way, an output
// that fails, read-only files. Each table runs on both stores where the
// fault exists for both.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "audio/wav_file.h"
#include "exit_codes.h"
#include "index/landmark_collector.h"
#include "index/packed_postings.h"
#include "index/segment_store.h"
#include "postgres_test_database.h"
#include "cli_outcome.h"
#include "store_test_support.h"
#include "synthetic_audio.h"
#include "temp_dir.h"
#include "tool_process.h"

namespace sonmark::index {
namespace {

constexpr int kRate = 8000;

using testing::Outcome;
using testing::sonmark;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts the lines that begin with start; rfind from position 0 can match only at the beginning of
// a line. An empty start matches each line, which gives a plain line count.
int lineCount(const std::string& text, const std::string& start) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.rfind(start, 0) == 0;
    return n;
}

// Runs SQL on a SQLite index behind the store's back (to damage it).
void sqliteExecute(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
    // The message stays null when the SQL succeeds, and sqlite3_free accepts null, so it is freed
    // without a check.
    sqlite3_free(message);
    sqlite3_close(db);
}

// Overwrites the postings of these hashes in every segment file of an
// embedded index with bytes that decode to nothing valid (the layout is
// described in index/segment_file.h).
void damageSegmentPostings(const std::string& db, const std::set<uint32_t>& hashes) {
    // Reads eight bytes, lowest first: the loop starts at the highest byte and shifts down to the
    // lowest, so 01 02 followed by zeros gives 0x0201 = 513. The cast to unsigned char keeps bytes
    // above 0x7F from being sign-extended over the rest.
    const auto u64 = [](const std::string& b, size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
        return v;
    };
    // Reads a number of seven bits per byte, lowest bits first, where a set high bit means that
    // another byte follows. AC 02 gives 0x2C + (2 << 7) = 300. The position is taken by reference
    // and ends just past the number, so successive calls walk through the table.
    const auto varint = [](const std::string& b, size_t& at) {
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(b[at++]);
            v |= uint64_t{byte & 0x7Fu} << shift;
            if (!(byte & 0x80)) return v;
        }
    };
    for (const auto& e : std::filesystem::directory_iterator(db)) {
        // The catalogue is left as it is: the index still opens, and the damage shows only when
        // postings are read.
        if (e.path().extension() != ".seg") continue;
        std::string bytes = testing::readWhole(e.path().string());
        // The field at offset 12 is four bytes wide while the helper reads eight, hence the mask.
        const auto shift = static_cast<uint32_t>(u64(bytes, 12) & 0xFFFFFFFF);
        const uint64_t dataBytes = u64(bytes, 32);
        const uint64_t keyBytes = u64(bytes, 56);
        // A slot holds the hashes that agree above the lowest shift bits. Hashes have 22 bits
        // here, so a shift of 4 leaves 18 bits for the slot, which makes 262144 slots.
        const uint64_t slots = uint64_t{1} << (22 - shift);
        // After the postings the key table, then the directory: pairs of
        // 4-byte values (the slot's key entry, its postings) below 4 GB.
        const auto directory = [&](uint64_t slot, uint64_t which) {
            // The directory begins after the 64-byte header, the postings and the key table. For
            // slot 3 and which 1 the value starts 8 * 3 + 4 = 28 bytes into it.
            uint64_t v = 0;
            for (int i = 3; i >= 0; --i)
                v = v << 8 |
                    static_cast<unsigned char>(bytes[64 + dataBytes + keyBytes + 8 * slot + 4 * which + static_cast<size_t>(i)]);
            return v;
        };
        for (uint64_t slot = 0; slot < slots; ++slot) {
            size_t key = 64 + dataBytes + directory(slot, 0);
            // Two equal key offsets in a row mean an empty slot, which has no count to read. For
            // the last slot this looks one entry further, so the directory must hold one pair more
            // than there are slots.
            if (directory(slot, 0) == directory(slot + 1, 0)) continue;
            size_t at = 64 + directory(slot, 1);
            const uint64_t count = varint(bytes, key);
            std::vector<std::pair<uint32_t, uint64_t>> entries;  // hash, bytes
            uint64_t low = 0;
            // Deltas add up within a slot: with a shift of 4, the deltas 3 and 5 in slot 2 give
            // the low bits 3 and 8, hence the hashes 32 + 3 = 35 and 32 + 8 = 40.
            for (uint64_t i = 0; i < count; ++i) {
                // The low bits' delta, with the count of postings above them.
                low += varint(bytes, key) & ((uint64_t{1} << shift) - 1);
                // The second number of the entry is the byte length of its postings. It must be
                // read for each entry, wanted or not, because reading it moves the position to the
                // next one.
                entries.push_back({static_cast<uint32_t>(slot << shift | low), varint(bytes, key)});
            }
            for (const auto& [hash, length] : entries) {
                // The filling keeps the length, so the offsets in the directory and the postings
                // of the other hashes stay valid. The position moves past the entries that are
                // left alone too.
                if (hashes.count(hash)) std::fill_n(bytes.begin() + static_cast<long>(at), length, '\xFF');
                at += length;
            }
        }
        std::ofstream(e.path(), std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

// kSqlite means the embedded index, a directory with a catalogue.sqlite and .seg files; kPostgres
// means an index in a server's database.
enum class Store { kSqlite, kPostgres };

// Runs each TEST_P once per store. A test asks newIndex() for a location, runs the tool on it and
// judges exit status, output and the tracks then stored. On the server each location is a database
// of its own, and damage() and server() act on the latest one, so they must follow the newIndex()
// call they concern.
class StoreFaults : public ::testing::TestWithParam<Store> {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests need no check of
        // their own for a server.
        if (GetParam() == Store::kPostgres && !testing::PostgresTestDatabase().available())
            GTEST_SKIP() << testing::kPostgresSkipMessage;
    }

    bool sqlite() const { return GetParam() == Store::kSqlite; }

    // A location with no index yet.
    std::string newIndex() {
        // The counter makes each name new, so one test can use several indexes. For the embedded
        // store only a path is returned; the tool has to create the index there.
        const std::string name = "index" + std::to_string(indexes_++);
        if (sqlite()) return dir_.file(name + ".db");
        servers_.push_back(std::make_unique<testing::PostgresTestDatabase>());
        return servers_.back()->uri();
    }
    // Needs an earlier newIndex() in a Postgres run; the list is empty before that and stays empty
    // for the embedded store.
    testing::PostgresTestDatabase& server() { return *servers_.back(); }

    // Runs SQL on the index, in the dialect of its store.
    void damage(const std::string& db, const std::string& sql) {
        // An embedded index is a directory, and SQL reaches only its catalogue. Its postings lie
        // in the segment files, which damageSegmentPostings changes.
        if (sqlite())
            sqliteExecute(db + "/catalogue.sqlite", sql);
        else
            server().execInside(sql);
    }

    // The seed fixes the audio and, without a name, the file as well. Passing a name lets
    // different audio be written to the same path one after the other.
    std::string track(uint32_t seed, double seconds = 6, const std::string& name = "") {
        const std::string path = dir_.file(name.empty() ? "track" + std::to_string(seed) + ".wav" : name);
        audio::writeWavFile(path, testing::syntheticMusic(seed, seconds, kRate), kRate);
        return path;
    }

    // Makes the music from its beginning and cuts off the first part: start 2 and seconds 5 give 7
    // s, or 56000 samples, of which 16000 are dropped and 40000 remain. The clip matches a longer
    // track of the same seed only as long as the generator gives the same opening for each length.
    std::string clipOf(uint32_t seed, double start, double seconds, const std::string& name) {
        const auto whole = testing::syntheticMusic(seed, start + seconds, kRate);
        const std::vector<int16_t> clip(whole.begin() + static_cast<long>(start * kRate), whole.end());
        const std::string path = dir_.file(name);
        audio::writeWavFile(path, clip, kRate);
        return path;
    }

    // Starts the tool without waiting, for tests that run several at once or step in while it
    // works. The run number keeps the files of concurrent runs apart.
    testing::ToolProcess spawn(const std::vector<std::string>& args, const testing::ToolOptions& options = {}) {
        return testing::ToolProcess(SONMARK_TOOL, args, options, dir_.file("run" + std::to_string(runs_++)));
    }
    testing::ToolResult tool(const std::vector<std::string>& args, const testing::ToolOptions& options = {}) {
        return spawn(args, options).wait();
    }

    // Asks the tool itself for the count. When stats fails, its output is not parsed, and the -1
    // returned equals no real count, so the caller's comparison fails too.
    int storedTracks(const std::string& db) {
        const Outcome o = sonmark({"index", "stats", "--db", db, "--format", "json"});
        EXPECT_EQ(o.status, cli::kExitOk) << o.err;
        return o.status == cli::kExitOk ? nlohmann::json::parse(o.out)["tracks"].get<int>() : -1;
    }

    // The listing prints one JSON object per line, so each line is parsed by itself; stats prints
    // a single object, which is parsed whole.
    std::vector<std::string> listedPaths(const std::string& db) {
        const Outcome o = sonmark({"index", "list", "--db", db, "--format", "json"});
        EXPECT_EQ(o.status, cli::kExitOk) << o.err;
        std::vector<std::string> paths;
        std::istringstream in(o.out);
        for (std::string line; std::getline(in, line);) paths.push_back(nlohmann::json::parse(line)["path"]);
        return paths;
    }

    testing::TempDir dir_;
    // The databases are kept until the test ends, so earlier URIs stay usable. Holding them by
    // pointer keeps a reference from server() valid when the vector grows.
    std::vector<std::unique_ptr<testing::PostgresTestDatabase>> servers_;
    int indexes_ = 0, runs_ = 0;
};

// An in-memory database is gone once its connection closes, so an add to one would report tracks
// that no later command could find. Such names must be refused by reading and writing commands
// alike.
TEST(StoreFaultsEmbedded, OnlyADirectoryOnDiskIsAnIndex) {
    testing::TempDir dir;
    const std::string wav = dir.file("a.wav");
    audio::writeWavFile(wav, testing::syntheticMusic(1, 4, kRate), kRate);
    const std::string directory = dir.file("folder");
    std::filesystem::create_directory(directory);
    audio::writeWavFile(directory + "/b.wav", testing::syntheticMusic(2, 4, kRate), kRate);
    const struct {
        std::string db, reason;
    } cases[] = {
        {"", "not a place for an index"},
        {":memory:", "not a place for an index"},
        {"file::memory:", "not a place for an index"},
        {"file:" + dir.file("uri.db") + "?mode=memory", "not a place for an index"},
        {"/dev/null", "not a sonmark index"},
        {wav, "not a sonmark index"},
        {directory, "not a sonmark index"},  // a directory of other files
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("--db '" + c.db + "'");
        // The audio given to add and identify is a valid file, which leaves the index name as the
        // only reason to fail.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"index", "add", "--db", c.db, wav}, {"index", "list", "--db", c.db},
              {"index", "stats", "--db", c.db}, {"index", "remove", "--db", c.db, "1"},
              {"identify", "--db", c.db, wav}}) {
            const Outcome o = sonmark(args);
            EXPECT_EQ(o.status, cli::kExitSomeFailed) << args[1];
            EXPECT_TRUE(o.out.empty()) << o.out;
            EXPECT_TRUE(contains(o.err, c.reason)) << o.err;
        }
    }
    // The refusals must leave no trace either: no file from the URI, and no catalogue in the
    // folder of other files.
    EXPECT_FALSE(std::filesystem::exists(dir.file("uri.db")));
    EXPECT_FALSE(std::filesystem::exists(directory + "/catalogue.sqlite"));
}

TEST_P(StoreFaults, AnAddThatStoresNothingLeavesNoIndex) {
    const std::string db = newIndex();
    // Neither input yields a track: one file does not exist and the other is not audio.
    const std::string garbage = dir_.file("garbage.wav");
    std::ofstream(garbage) << "not audio at all";
    const Outcome failed = sonmark({"index", "add", "--db", db, dir_.file("missing.wav"), garbage});
    EXPECT_EQ(failed.status, cli::kExitSomeFailed);
    EXPECT_TRUE(contains(failed.err, "0 added")) << failed.err;
    // Only an embedded index has a path to look for. The list command below makes the same check
    // through the tool, for both stores.
    if (sqlite()) {
        EXPECT_FALSE(std::filesystem::exists(db));
    }
    const Outcome list = sonmark({"index", "list", "--db", db});
    EXPECT_EQ(list.status, cli::kExitSomeFailed);
    EXPECT_TRUE(contains(list.err, "no index")) << list.err;
    // The first track that can be stored makes the index.
    EXPECT_EQ(sonmark({"index", "add", "--db", db, track(1)}).status, cli::kExitOk);
    EXPECT_EQ(storedTracks(db), 1);
}

TEST_P(StoreFaults, FirstWritersOfANewIndexAllSucceed) {
    // Eight processes race to create one index, and a race need not show in a single run, hence
    // the repeated trials. Each writer brings its own content, so nothing may be skipped as
    // already indexed and the final count must be 8 * 1 = 8.
    constexpr int kWriters = 8, kTracksEach = 1, kTrials = 20;
    std::vector<std::string> tracks;
    for (uint32_t seed = 1; seed <= kWriters * kTracksEach; ++seed) tracks.push_back(track(seed, 2));
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const std::string db = newIndex();
        std::vector<testing::ToolProcess> writers;
        for (int w = 0; w < kWriters; ++w) {
            std::vector<std::string> args = {"index", "add", "--db", db, "--jobs", "1"};
            // Writer w takes the tracks from w * kTracksEach on; with two tracks each, writer 3
            // would take numbers 6 and 7.
            for (int t = 0; t < kTracksEach; ++t) args.push_back(tracks[static_cast<size_t>(w * kTracksEach + t)]);
            writers.push_back(spawn(args));
        }
        // Waiting begins only after all writers have been started; waiting inside the first loop
        // would run them one after the other.
        for (auto& w : writers) {
            const testing::ToolResult r = w.wait();
            EXPECT_EQ(r.status, cli::kExitOk) << r.err;
        }
        EXPECT_EQ(storedTracks(db), kWriters * kTracksEach);
    }
}

TEST_P(StoreFaults, RemoveFindsATrackByTheRelativePathTypedAtAdd) {
    const std::string db = newIndex();
    const std::string sub = dir_.file("d");
    std::filesystem::create_directory(sub);
    audio::writeWavFile(sub + "/a.wav", testing::syntheticMusic(3, 4, kRate), kRate);
    // The tool runs inside d, while an embedded index lies next to it, so it is reached as
    // ../index0.db. A server's URI does not depend on the working directory.
    const std::string relativeDb = sqlite() ? "../" + std::filesystem::path(db).filename().string() : db;
    const testing::ToolOptions inSub{.workingDirectory = sub};
    ASSERT_EQ(tool({"index", "add", "--db", relativeDb, "a.wav"}, inSub).status, cli::kExitOk);
    EXPECT_EQ(listedPaths(db), std::vector<std::string>{sub + "/a.wav"});  // as resolved
    // The add was given a.wav and this is given ./a.wav; both must resolve to the same stored
    // path.
    const testing::ToolResult removed = tool({"index", "remove", "--db", relativeDb, "./a.wav"}, inSub);
    EXPECT_EQ(removed.status, cli::kExitOk) << removed.err;
    EXPECT_TRUE(contains(removed.out, "removed\t1\t" + sub + "/a.wav")) << removed.out;
    EXPECT_EQ(storedTracks(db), 0);
}

TEST_P(StoreFaults, APathOfSeveralTracksIsRefusedAndTheirIdsListed) {
    const std::string db = newIndex();
    // Two versions of one file, added at different times.
    ASSERT_EQ(sonmark({"index", "add", "--db", db, track(4, 4, "song.wav")}).status, cli::kExitOk);
    // The path is the same but the seed is not, so this is new content and becomes a second track
    // instead of being skipped.
    ASSERT_EQ(sonmark({"index", "add", "--db", db, track(5, 4, "song.wav")}).status, cli::kExitOk);
    const Outcome refused = sonmark({"index", "remove", "--db", db, dir_.file("song.wav")});
    EXPECT_EQ(refused.status, cli::kExitSomeFailed);
    EXPECT_TRUE(refused.out.empty()) << refused.out;
    EXPECT_TRUE(contains(refused.err, "ids 1, 2")) << refused.err;
    EXPECT_EQ(storedTracks(db), 2);
    // A number is taken as an id, which is the way out when a path is ambiguous. Ids 1 and 2 can
    // be written out here because the index is new.
    const Outcome byId = sonmark({"index", "remove", "--db", db, "2"});
    EXPECT_EQ(byId.status, cli::kExitOk) << byId.err;
    EXPECT_EQ(storedTracks(db), 1);
    // Now the path names one track.
    EXPECT_EQ(sonmark({"index", "remove", "--db", db, dir_.file("song.wav")}).status, cli::kExitOk);
    EXPECT_EQ(storedTracks(db), 0);
}

TEST_P(StoreFaults, TracksFromStandardInputHaveNamesOfTheirOwn) {
    const std::string db = newIndex();
    for (const uint32_t seed : {6u, 7u}) {
        // Both adds are given the same argument, a dash, so the names can differ only if the tool
        // makes them differ.
        const testing::ToolResult r = tool({"index", "add", "--db", db, "-"}, {.stdinFile = track(seed, 4)});
        ASSERT_EQ(r.status, cli::kExitOk) << r.err;
    }
    const auto paths = listedPaths(db);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_NE(paths[0], paths[1]);
    for (const auto& p : paths) EXPECT_EQ(p.rfind("stdin:", 0), 0u) << p;
    // A dash is no stored name and removes nothing; the name shown by the listing does.
    EXPECT_EQ(sonmark({"index", "remove", "--db", db, "-"}).status, cli::kExitSomeFailed);
    EXPECT_EQ(sonmark({"index", "remove", "--db", db, paths[1]}).status, cli::kExitOk);
    EXPECT_EQ(listedPaths(db), std::vector<std::string>{paths[0]});
}

TEST_P(StoreFaults, ADamagedIndexIsReportedAsDamaged) {
    // Which commands must say "damaged": the settings concern every command,
    // a bad track row the listing, records of unlisted tracks a match.
    enum Reach { kAll, kList, kIdentify };
    // SQLite stores text in a numeric column where Postgres refuses it, so two rows have no
    // Postgres form and the duration uses NaN there. 9999999999 does not fit 32 bits: cut down, it
    // would become 1410065407, a positive number that a mere check for rates above zero lets pass.
    const struct {
        const char* what;
        std::string sqliteSql, postgresSql;  // empty: this store cannot hold it
        Reach reach;
    } cases[] = {
        {"rate 0", "UPDATE meta SET value = 0 WHERE key = 'sample_rate'",
         "UPDATE sonmark_meta SET value = 0 WHERE key = 'sample_rate'", kAll},
        {"rate -8000", "UPDATE meta SET value = -8000 WHERE key = 'sample_rate'",
         "UPDATE sonmark_meta SET value = -8000 WHERE key = 'sample_rate'", kAll},
        {"rate 'abc'", "UPDATE meta SET value = 'abc' WHERE key = 'sample_rate'", "", kAll},
        {"rate 9999999999", "UPDATE meta SET value = 9999999999 WHERE key = 'sample_rate'",
         "UPDATE sonmark_meta SET value = 9999999999 WHERE key = 'sample_rate'", kAll},
        {"version 'x'", "UPDATE meta SET value = 'x' WHERE key = 'format_version'", "", kAll},
        {"duration 'abc'", "UPDATE tracks SET duration = 'abc' WHERE id = 1",
         "UPDATE sonmark_tracks SET duration = 'NaN' WHERE id = 1", kList},
        {"duration -5", "UPDATE tracks SET duration = -5 WHERE id = 1",
         "UPDATE sonmark_tracks SET duration = -5 WHERE id = 1", kList},
        {"track rows lost", "DELETE FROM tracks", "DELETE FROM sonmark_tracks", kIdentify},
    };
    const std::string reference = track(8, 10);
    const std::string clip = clipOf(8, 2, 5, "clip.wav");
    for (const auto& c : cases) {
        const std::string& sql = sqlite() ? c.sqliteSql : c.postgresSql;
        if (sql.empty()) continue;
        SCOPED_TRACE(c.what);
        // Each case needs an index of its own, since the damage is never undone.
        const std::string db = newIndex();
        ASSERT_EQ(sonmark({"index", "add", "--db", db, reference}).status, cli::kExitOk);
        damage(db, sql);
        // The commands build up with the reach: identify alone for kIdentify, list as well for
        // kList, and stats and add on top for kAll, so one, two or four commands. Identify is part
        // of each case because the clip comes from the only track stored.
        std::vector<std::vector<std::string>> commands = {{"identify", "--db", db, clip}};
        if (c.reach != kIdentify) commands.push_back({"index", "list", "--db", db});
        if (c.reach == kAll) {
            commands.push_back({"index", "stats", "--db", db});
            commands.push_back({"index", "add", "--db", db, track(9, 4)});
        }
        for (const auto& args : commands) {
            const Outcome o = sonmark(args);
            EXPECT_EQ(o.status, cli::kExitSomeFailed) << args[0] << ' ' << args[1] << ": " << o.out;
            EXPECT_TRUE(contains(o.err, "damaged")) << args[0] << ' ' << args[1] << ": " << o.err;
            // A match printed ahead of the error would still be an answer drawn from damaged data.
            EXPECT_FALSE(contains(o.out, "\tmatch")) << o.out;
        }
    }
}

TEST_P(StoreFaults, IdentifyAnswersEveryClipPastACorruptPartOfTheIndex) {
    const std::string db = newIndex();
    ASSERT_EQ(sonmark({"index", "add", "--db", db, track(10, 12), track(11, 12)}).status, cli::kExitOk);
    const std::string hit = clipOf(10, 3, 5, "hit.wav");
    const std::string clean = clipOf(11, 3, 5, "clean.wav");
    // Damage the postings of hashes only the first clip looks up.
    std::set<uint32_t> cleanHashes;
    // Damage must miss each hash the second clip may look up. The hashes are therefore gathered
    // twice, from the whole first 8 s and from the clip alone, as a cut can change the landmarks
    // near its edges.
    for (const Landmark& l : collectLandmarks(testing::syntheticMusic(11, 8, kRate))) cleanHashes.insert(l.hash);
    std::string list;
    const auto hitRecords = collectLandmarks(testing::syntheticMusic(10, 8, kRate));
    // The clean clip's records as a query has them: with its tail completed.
    {
        const auto whole = testing::syntheticMusic(11, 8, kRate);
        LandmarkCollector query;
        // These are the samples clipOf wrote for the clean clip: from 3 * 8000 = 24000 up to the
        // end at 8 s.
        query.feed(std::vector<int16_t>(whole.begin() + 3 * kRate, whole.end()));
        query.completeTail();
        for (const Landmark& l : query.landmarks()) cleanHashes.insert(l.hash);
    }
    if (sqlite()) {
        // Segment files can be damaged one hash at a time, so leaving out the clean hashes
        // themselves is enough here. On the server a whole bucket is replaced.
        std::set<uint32_t> hitOnly;
        for (const Landmark& l : hitRecords)
            if (!cleanHashes.count(l.hash)) hitOnly.insert(l.hash);
        ASSERT_FALSE(hitOnly.empty());
        damageSegmentPostings(db, hitOnly);
    } else {
        // The server's buckets, of whatever width the batch chose; wide
        // ones must miss the clean clip's own hashes too.
        for (int shift = 0; shift <= kLargestShift; ++shift) {
            // A bucket is listed only if no clean hash falls into it at this width. Several
            // records may add the same bucket, which does no harm, since a repeated number changes
            // nothing in an SQL IN list.
            std::set<int32_t> clean;
            for (const uint32_t h : cleanHashes) clean.insert(packedBucket(h, shift));
            for (const Landmark& l : hitRecords)
                if (!clean.count(packedBucket(l.hash, shift)))
                    list += (list.empty() ? "" : ",") + std::to_string(packedBucket(l.hash, shift));
        }
        ASSERT_FALSE(list.empty());
        // The doubled backslash reaches the server as a single one, followed by x: the hex form of
        // a bytea value.
        damage(db, "UPDATE sonmark_postings SET entries = '\\xFFFFFFFFFFFFFFFFFFFF' WHERE bucket IN (" + list + ")");
    }
    // The damaged clip stands before and after the clean one, which shows that an error ends
    // neither the run nor the clips after it, and that the second attempt fails like the first.
    const Outcome o = sonmark({"identify", "--db", db, "--format", "json", hit, clean, hit});
    EXPECT_EQ(o.status, cli::kExitSomeFailed);
    std::vector<nlohmann::json> answers;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) answers.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(answers.size(), 3u) << o.out;
    EXPECT_TRUE(answers[0].contains("error")) << answers[0];
    EXPECT_EQ(answers[1]["candidates"][0]["path"], dir_.file("track11.wav")) << answers[1];
    EXPECT_TRUE(answers[2].contains("error")) << answers[2];
    // The clip was given twice, so its error must appear twice and not be reported once for both.
    EXPECT_EQ(lineCount(o.err, "sonmark: " + hit), 2) << o.err;
}

TEST_P(StoreFaults, AStoreThatFailsPartWayNamesEveryTrackNotStored) {
    constexpr int kTracks = 10;
    const std::string db = newIndex();
    std::vector<std::string> args = {"index", "add", "--db", db, "--jobs", "2"};
    for (uint32_t seed = 20; seed < 20 + kTracks; ++seed) args.push_back(track(seed, 8));
    testing::ToolResult r;
    if (sqlite()) {
        // A disk that fills after the first track: it is stored alone
        // (about 50 kB of catalogue log and a small segment), the next
        // batch's segment or log outgrows the limit.
        r = tool(args, {.fileSizeLimit = 60 * 1024});
    } else {
        // A server lost after the first track: its connection cut.
        auto p = spawn(args, {.stdoutFile = dir_.file("lines")});
        // Standard output goes to a file that can be watched while the tool runs. Cutting the
        // connection before the first line could leave nothing stored, and the check for at least
        // one added track would fail.
        while (!contains(testing::readWhole(dir_.file("lines")), "added"))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server().terminateToolBackends();
        r = p.wait();
        // Puts the lines where the checks below expect them, so that both stores are judged by the
        // same code.
        r.out = testing::readWhole(dir_.file("lines"));
    }
    EXPECT_EQ(r.status, cli::kExitSomeFailed) << r.err;
    const int added = lineCount(r.out, "added");
    EXPECT_GE(added, 1) << r.out;
    EXPECT_LT(added, kTracks) << r.out;
    // Every track is either reported added (and there) or named as not stored.
    for (size_t i = 6; i < args.size(); ++i)
        EXPECT_NE(contains(r.out, "\t" + args[i] + "\n"), contains(r.err, args[i] + ": not stored")) << args[i];
    EXPECT_TRUE(contains(r.err, std::to_string(kTracks - added) + " failed")) << r.err;
    // Equal counts also rule out a track that was stored but not reported.
    EXPECT_EQ(storedTracks(db), added);
}

TEST_P(StoreFaults, AnOutputThatFailsIsReportedAndTheIndexStillComplete) {
    const std::string db = newIndex();
    std::vector<std::string> add = {"index", "add", "--db", db, "--jobs", "2"};
    for (uint32_t seed = 40; seed < 46; ++seed) add.push_back(track(seed, 3));
    // Nine elements are the six leading arguments and three tracks.
    const std::vector<std::string> firstThree(add.begin(), add.begin() + 9);
    // A full disk under standard output.
    const testing::ToolOptions full{.stdoutFile = "/dev/full"};
    testing::ToolResult r = tool(firstThree, full);
    EXPECT_EQ(r.status, cli::kExitSomeFailed);
    EXPECT_TRUE(contains(r.err, "cannot write to standard output")) << r.err;
    // The lines could not be written, yet the tracks must be stored: the exit status reports the
    // output, not the state of the index.
    EXPECT_EQ(storedTracks(db), 3);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"index", "list", "--db", db}, {"index", "list", "--db", db, "--format", "json"},
          {"index", "stats", "--db", db}, {"index", "remove", "--db", db, "3"}}) {
        r = tool(args, full);
        EXPECT_EQ(r.status, cli::kExitSomeFailed) << args[1];
        EXPECT_TRUE(contains(r.err, "cannot write to standard output")) << args[1] << ": " << r.err;
    }
    EXPECT_EQ(storedTracks(db), 2);  // the remove happened all the same
    // A closed pipe (`| head -1`): the add finishes and says so, not killed.
    const testing::ToolOptions closed{.closedStdout = true};
    // All six tracks are given again. Two are still stored, and the one just removed and three new
    // ones are added, so 2 + 4 = 6 must be there afterwards.
    r = tool(add, closed);
    // Writing to a pipe that nobody reads raises SIGPIPE, which by default ends the process; a
    // signal of 0 shows that the tool ran to its own exit.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, cli::kExitSomeFailed);
    EXPECT_TRUE(contains(r.err, "storing the remaining tracks")) << r.err;
    EXPECT_EQ(storedTracks(db), 6);
    // The ids are read from the listing because track 3 was removed and added again, so they need
    // not be 1 to 6. Starting from four words, the loop stops at seven, which takes three ids,
    // each the text before the first comma of its row.
    std::vector<std::string> remove = {"index", "remove", "--db", db};
    const Outcome listed = sonmark({"index", "list", "--db", db, "--format", "csv"});
    std::istringstream rows(listed.out);
    std::string row;
    std::getline(rows, row);  // the header
    while (remove.size() < 7 && std::getline(rows, row)) remove.push_back(row.substr(0, row.find(',')));
    r = tool(remove, closed);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, cli::kExitSomeFailed);
    EXPECT_TRUE(contains(r.err, "removing the remaining tracks")) << r.err;
    EXPECT_EQ(storedTracks(db), 3);
}

// The returned word becomes the last part of each test's name, so a filter can pick one store.
// Such names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, StoreFaults, ::testing::Values(Store::kSqlite, Store::kPostgres),
                         [](const ::testing::TestParamInfo<Store>& info) {
                             return info.param == Store::kSqlite ? "Sqlite" : "Postgres";
                         });

// The files a read of the index leaves in its directory.
std::set<std::string> filesIn(const std::string& directory) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(directory)) out.insert(e.path().filename().string());
    return out;
}

TEST(StoreFaultsEmbedded, AReadOnlyIndexCanBeReadAndLeavesNothingThatBlocksWriters) {
    // Permissions only bind a user other than root: as root the tool runs
    // as nobody, in a directory nobody owns.
    if (geteuid() == 0 && !testing::unprivilegedCanRun(SONMARK_TOOL))
        GTEST_SKIP() << "nobody cannot reach " << SONMARK_TOOL << ": a folder above it is closed to others";
    testing::TempDir scratch;
    // Others need to read and pass through this directory, as the tool may run as another user who
    // has to reach the audio files in it.
    std::filesystem::permissions(scratch.file("."), std::filesystem::perms::owner_all |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::group_exec |
                                                        std::filesystem::perms::others_read |
                                                        std::filesystem::perms::others_exec);
    const std::string dir = scratch.file("shelf");
    std::filesystem::create_directory(dir);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.c_str(), testing::kUnprivilegedId, testing::kUnprivilegedId), 0);
    }
    const std::string db = dir + "/index.db";
    const std::string a = scratch.file("a.wav"), b = scratch.file("b.wav"), clip = scratch.file("clip.wav");
    audio::writeWavFile(a, testing::syntheticMusic(60, 8, kRate), kRate);
    audio::writeWavFile(b, testing::syntheticMusic(61, 8, kRate), kRate);
    // The clip is cut from the music of a, the track stored in the index: 7 s without the first
    // two leaves 5 s.
    const auto music = testing::syntheticMusic(60, 7, kRate);
    audio::writeWavFile(clip, std::vector<int16_t>(music.begin() + 2 * kRate, music.end()), kRate);
    int run = 0;
    const auto as = [&](const std::vector<std::string>& args) {
        return testing::ToolProcess(SONMARK_TOOL, args, {.unprivileged = true},
                                    scratch.file("run" + std::to_string(run++)))
            .wait();
    };
    ASSERT_EQ(as({"index", "add", "--db", db, a}).status, cli::kExitOk);
    // Taken after the first add as the reference for both rounds below; a log or other helper file
    // left by a read would show as a difference.
    const auto files = filesIn(db);
    const std::vector<std::vector<std::string>> reads = {
        {"index", "list", "--db", db}, {"index", "stats", "--db", db}, {"identify", "--db", db, clip}};

    // The two cases block different things. A read-only catalogue cannot be changed itself, while
    // a read-only directory stops SQLite from creating its -wal and -shm files beside it.
    for (const char* readOnly : {"the catalogue", "the index directory"}) {
        SCOPED_TRACE(std::string("read-only: ") + readOnly);
        const std::string target = std::string(readOnly) == "the catalogue" ? db + "/catalogue.sqlite" : db;
        const auto mode = std::filesystem::status(target).permissions();
        // The execute bit for the owner matters in the directory case: without it the files inside
        // could not be opened at all, and the reads would fail for another reason.
        std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                                 std::filesystem::perms::group_read |
                                                 std::filesystem::perms::others_read);
        for (const auto& args : reads) {
            const testing::ToolResult r = as(args);
            EXPECT_EQ(r.status, cli::kExitOk) << args[0] << ' ' << args[1] << ": " << r.err;
        }
        EXPECT_EQ(filesIn(db), files);
        const testing::ToolResult refused = as({"index", "add", "--db", db, b});
        EXPECT_EQ(refused.status, cli::kExitSomeFailed);
        EXPECT_TRUE(contains(refused.err, "read-only")) << refused.err;
        std::filesystem::permissions(target, mode);
        // Writable again: nothing the reads did stands in the way.
        const testing::ToolResult added = as({"index", "add", "--db", db, b});
        EXPECT_EQ(added.status, cli::kExitOk) << added.err;
        // Takes b out again so that the next round's add finds it new. That round compares with
        // the same list of files, so this removal must not leave any behind either.
        EXPECT_EQ(as({"index", "remove", "--db", db, b}).status, cli::kExitOk);
    }

    // A log an interrupted writer left holds committed changes, which only
    // an ordinary open can read: in a read-only index directory the reader
    // says so.
    const std::string crashed = dir + "/crashed.db";
    {
        sqlite3* writer = nullptr;
        ASSERT_EQ(sqlite3_open((db + "/catalogue.sqlite").c_str(), &writer), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(writer, "INSERT INTO meta VALUES ('extra', 1)", nullptr, nullptr, nullptr), SQLITE_OK);
        std::filesystem::create_directory(crashed);
        // The copy has to be made while the writer is still open: its committed insert sits in the
        // -wal file, and closing the last connection would fold it into the catalogue and delete
        // the log. The -shm file is left out because SQLite can rebuild it from the log.
        for (const auto& e : std::filesystem::directory_iterator(db))
            if (!e.path().string().ends_with("-shm")) std::filesystem::copy_file(e.path(), crashed / e.path().filename());
        sqlite3_close(writer);
    }
    ASSERT_GT(std::filesystem::file_size(crashed + "/catalogue.sqlite-wal"), 0u);
    // Files copied by root belong to root, so both the directory and its contents are handed to
    // the user the tool runs as.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(crashed.c_str(), testing::kUnprivilegedId, testing::kUnprivilegedId), 0);
        for (const auto& e : std::filesystem::directory_iterator(crashed))
            ASSERT_EQ(chown(e.path().c_str(), testing::kUnprivilegedId, testing::kUnprivilegedId), 0);
    }
    const auto mode = std::filesystem::status(crashed).permissions();
    // Only the directory loses its write permission; the catalogue and its log keep theirs.
    std::filesystem::permissions(crashed, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const testing::ToolResult unreadable = as({"index", "list", "--db", crashed});
    // Restored before the checks, so the directory is writable again whatever they find.
    std::filesystem::permissions(crashed, mode);
    EXPECT_EQ(unreadable.status, cli::kExitSomeFailed);
    EXPECT_TRUE(contains(unreadable.err, "-wal holds changes")) << unreadable.err;
    // The same files can be read once the directory is writable, so the refusal came from the
    // permission and not from the data.
    EXPECT_EQ(as({"index", "list", "--db", crashed}).status, cli::kExitOk);
}

// Problems with the order of a traced run: each line saying "added" or
// "removed" must follow a change of the index and a sync after that
// change's last write (it survives a power cut). The tracks of one batch
// share its change: their lines follow one another after its sync.
std::string lineOrderProblems(const std::string& trace) {
    std::string problems;
    // Counts the writes since the last reported line. synced tells whether a sync came after the
    // latest write, and lineAfterChange lets further lines of one batch pass without a write of
    // their own. Thus W, S, added, added is in order, while W, S, W, added is not synced.
    int writes = 0;
    bool synced = true, lineAfterChange = false;
    std::istringstream in(trace);
    for (std::string event; std::getline(in, event);) {
        if (event == "W") {
            // A new write ends the previous batch: the next line belongs to this change and needs
            // a sync after it.
            ++writes;
            synced = false;
            lineAfterChange = false;
        } else if (event == "S") {
            synced = true;
        } else if (event.rfind("O added", 0) == 0 || event.rfind("O removed", 0) == 0) {
            // Both checks may report the same line. A line before any write yields only the first,
            // because synced starts out true. The substr drops the two characters of the event
            // mark.
            if (writes == 0 && !lineAfterChange) problems += "no change of the index before '" + event.substr(2) + "'\n";
            if (!synced) problems += "not synced before '" + event.substr(2) + "'\n";
            writes = 0;
            lineAfterChange = true;
        }
    }
    return problems;
}

TEST(StoreFaultsEmbedded, ALineSaysAddedOrRemovedOnlyOnceTheChangeIsOnDisk) {
    testing::TempDir dir;
    const std::string db = dir.file("i.db");
    std::vector<std::string> add = {"index", "add", "--db", db, "--jobs", "1"};
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        add.push_back(dir.file("t" + std::to_string(seed) + ".wav"));
        audio::writeWavFile(add.back(), testing::syntheticMusic(seed, 4, kRate), kRate);
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    int run = 0;
    // The remove works on the index the add has just filled, so the order of the two runs matters.
    for (const auto& args : {add, std::vector<std::string>{"index", "remove", "--db", db, "1", "2", "3"}}) {
        SCOPED_TRACE(args[1]);
        const std::string log = dir.file("trace" + std::to_string(run));
        // LD_PRELOAD puts the tracing library ahead of the others. AddressSanitizer refuses to
        // start when its runtime is not loaded first, so that check is turned off, after whatever
        // options the environment already has.
        const testing::ToolOptions traced{
            .environment = {std::string("LD_PRELOAD=") + SONMARK_SYNC_TRACE, "SONMARK_SYNC_TRACE_LOG=" + log,
                            "SONMARK_SYNC_TRACE_INDEX=" + db,
                            std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"}};
        const testing::ToolResult r =
            testing::ToolProcess(SONMARK_TOOL, args, traced, dir.file("run" + std::to_string(run++))).wait();
        ASSERT_EQ(r.status, cli::kExitOk) << r.err;
        const std::string trace = testing::readWhole(log);
        // An empty trace would pass the order check without a word, so the three expected lines
        // are counted first.
        ASSERT_EQ(lineCount(trace, "O "), 3) << trace;
        EXPECT_EQ(lineOrderProblems(trace), "");
    }
}

// Little memory (a small address space: threads and buffers that cannot be
// had) stops an add with a message; it never ends the program mid-store, and
// the next add finishes the job.
TEST(StoreFaultsEmbedded, AnAddShortOfMemoryStopsCleanlyAndTheNextAddFinishes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit a small address space";
#else
    testing::TempDir dir;
    const std::string db = dir.file("i.db");
    std::vector<std::string> add = {"index", "add", "--db", db, "--jobs", "8"};
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        add.push_back(dir.file("t" + std::to_string(seed) + ".wav"));
        audio::writeWavFile(add.back(), testing::syntheticMusic(seed, 3 + seed, kRate), kRate);
    }
    // The limits are in MiB, and the shift by 20 turns them into bytes: 30 becomes 31457280. Where
    // memory runs out can differ from limit to limit, so success and a reported failure are both
    // accepted below.
    for (const long megabytes : {30L, 60L, 120L}) {
        SCOPED_TRACE(megabytes);
        // Each limit starts without an index; tracks left from the previous round would be skipped
        // and need no storing.
        std::filesystem::remove_all(db);
        const testing::ToolResult r = testing::ToolProcess(SONMARK_TOOL, add, {.addressSpaceLimit = megabytes << 20},
                                                           dir.file("run" + std::to_string(megabytes)))
                                          .wait();
        ASSERT_EQ(r.signal, 0) << r.err;
        ASSERT_TRUE(r.status == cli::kExitOk || r.status == cli::kExitSomeFailed) << r.status << r.err;
        // The C++ runtime prints this word when an uncaught exception ends a program.
        EXPECT_FALSE(contains(r.err, "terminate")) << r.err;
        // Every track is either reported added or named as not stored.
        for (size_t i = 6; i < add.size(); ++i)
            EXPECT_NE(contains(r.out, "\t" + add[i] + "\n"), contains(r.err, add[i] + ": not stored")) << r.err;
        // The same command without the limit: tracks stored before are skipped and the others
        // added, so the two counts together must make six.
        const Outcome again = sonmark(add);
        ASSERT_EQ(again.status, cli::kExitOk) << again.err;
        EXPECT_EQ(lineCount(again.out, "added") + lineCount(again.out, "skipped"), 6) << again.out;
        EXPECT_EQ(lineCount(sonmark({"index", "list", "--db", db}).out, ""), 6);
    }
#endif
}

TEST(StoreFaultsEmbedded, StatsCountsTheDataNotTheLog) {
    testing::TempDir dir;
    const std::string db = dir.file("i.db");
    int64_t reported = 0;
    {
        // A writer keeps the index open: its tracks' catalogue rows still
        // sit in the log.
        auto writer = openSegmentStore(db, {.createAtRate = kRate});
        for (uint32_t seed = 1; seed <= 3; ++seed)
            writer->addTrack(testing::metaFor("t" + std::to_string(seed), seed),
                             collectLandmarks(testing::syntheticMusic(seed, 10, kRate)));
        // Without a filled log the test would prove nothing, as there would be no difference
        // between counting it and leaving it out.
        ASSERT_GT(std::filesystem::file_size(db + "/catalogue.sqlite-wal"), 0u);
        const Outcome o = sonmark({"index", "stats", "--db", db, "--format", "json"});
        ASSERT_EQ(o.status, cli::kExitOk) << o.err;
        reported = nlohmann::json::parse(o.out)["bytes"].get<int64_t>();
    }
    // Closed, the log is folded into the catalogue: the size stats
    // reported is the catalogue's and the segments'.
    EXPECT_FALSE(std::filesystem::exists(db + "/catalogue.sqlite-wal"));
    // The writer was destroyed at the end of the block, so what remains in the directory is the
    // catalogue and the segments.
    int64_t onDisk = 0;
    for (const auto& e : std::filesystem::directory_iterator(db)) onDisk += static_cast<int64_t>(e.file_size());
    // The figure taken while the log was in use must equal the final size: it includes the
    // catalogue rows still waiting in the log, but not the bytes of the log itself.
    EXPECT_EQ(reported, onDisk);
}

}  // namespace
}  // namespace sonmark::index
