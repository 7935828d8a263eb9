/*
 * Exercises the SQLite index through the store interface: adding, repeated content, removal,
 * reopening, and the refusal of foreign or damaged files. Tracks are landmarks of synthetic music,
 * where the seed picks the content, and lookups are compared as sets of (hash, track id, frame).
 * Each test works in its own temporary directory. The last two close the store before they alter
 * its file with plain sqlite3 calls, then open it again to see the error.
 */
#include "index/landmark_collector.h"
#include "index/sqlite_store.h"
#include "store_test_support.h"
#include "synthetic_audio.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

namespace sonmark::index {
namespace {

using testing::TempDir;
using testing::lookupAll;
using testing::metaFor;

constexpr int kRate = 8000;

TEST(SqliteStore, StoresEveryRecordAndFindsItByHash)
{
    TempDir dir;
    const auto a = collectLandmarks(testing::syntheticMusic(1, 12, kRate));
    const auto b = collectLandmarks(testing::syntheticMusic(2, 12, kRate));
    ASSERT_GT(a.size(), 500u);
    auto store = openSqliteStore(dir.file("i.db"), {.createAtRate = kRate});
    const AddResult ra = store->addTrack(metaFor("a.wav", 11), a);
    const AddResult rb = store->addTrack(metaFor("b.wav", 22), b);
    ASSERT_TRUE(ra.added && rb.added);

    // Exactly the stored records of both tracks come back, nothing else.
    std::set<std::tuple<uint32_t, int64_t, uint32_t>> expected;
    // The lookup goes by the hashes of a, and b may share some of them, so b's records with such a
    // hash belong in the expected set as well.
    std::set<uint32_t> hashesOfA;
    for (const Landmark &l : a)
        hashesOfA.insert(l.hash);
    for (const Landmark &l : a)
        expected.insert({l.hash, ra.id, l.frame});
    for (const Landmark &l : b)
        if (hashesOfA.count(l.hash))
            expected.insert({l.hash, rb.id, l.frame});
    EXPECT_EQ(lookupAll(*store, a), expected);

    const auto tracks = store->tracks();
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].meta.path, "a.wav");
    EXPECT_EQ(tracks[0].meta.title, "Title a.wav");
    EXPECT_EQ(tracks[0].recordCount, a.size());
    const StoreStats s = store->stats();
    EXPECT_EQ(s.tracks, 2);
    EXPECT_EQ(s.records, static_cast<int64_t>(a.size() + b.size()));
    // The store is given landmarks and metadata, not audio, so this total comes from the durations
    // metaFor supplies and not from the two 12-second signals, which would make 24.
    EXPECT_DOUBLE_EQ(s.seconds, 25.0);
    EXPECT_GT(s.bytes, 0);
}

TEST(SqliteStore, SkipsContentThatIsAlreadyIndexed)
{
    TempDir dir;
    const auto a = collectLandmarks(testing::syntheticMusic(1, 8, kRate));
    auto store = openSqliteStore(dir.file("i.db"), {.createAtRate = kRate});
    const AddResult first = store->addTrack(metaFor("a.wav", 42), a);
    // The path and the name differ but the content key 42 is the same, and the key decides: the
    // add stores nothing and hands back the id of the first track.
    const AddResult again = store->addTrack(metaFor("copy-of-a.flac", 42), a);
    EXPECT_TRUE(first.added);
    EXPECT_FALSE(again.added);
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(store->tracks().size(), 1u);
    EXPECT_EQ(store->findContent(42), first.id);
}

TEST(SqliteStore, RemoveDropsTheTrackAndAllItsRecordsOnly)
{
    TempDir dir;
    const auto a = collectLandmarks(testing::syntheticMusic(1, 10, kRate));
    const auto b = collectLandmarks(testing::syntheticMusic(2, 10, kRate));
    const auto c = collectLandmarks(testing::syntheticMusic(3, 10, kRate));
    auto store = openSqliteStore(dir.file("i.db"), {.createAtRate = kRate});
    const int64_t ia = store->addTrack(metaFor("a", 1), a).id;
    const int64_t ib = store->addTrack(metaFor("b", 2), b).id;
    const int64_t ic = store->addTrack(metaFor("c", 3), c).id;
    // Looking up the hashes of all three tracks before and after shows both kinds of error: a
    // record lost from a or c, and one left over from b.
    std::vector<Landmark> all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    const auto before = lookupAll(*store, all);

    EXPECT_TRUE(store->removeTrack(ib));
    EXPECT_FALSE(store->removeTrack(ib));
    EXPECT_FALSE(store->track(ib));
    auto after = lookupAll(*store, all);
    auto expected = before;
    std::erase_if(expected, [&](const auto &p) { return std::get<1>(p) == ib; });
    EXPECT_EQ(after, expected);
    // The comparison above would also hold for two empty sets; this shows that records of a really
    // were there to survive.
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const auto &p) { return std::get<1>(p) == ia; }));

    // A track added after a removal still appends cleanly, and its content
    // may come back under a new id.
    const int64_t again = store->addTrack(metaFor("b", 2), b).id;
    // The id that b had is free again, yet the new one must lie above c's, the highest so far.
    EXPECT_GT(again, ic);
    EXPECT_EQ(lookupAll(*store, b).count({b.front().hash, again, b.front().frame}), 1u);
}

TEST(SqliteStore, ReopensWithItsSettingsAndRefusesAnotherRate)
{
    TempDir dir;
    const std::string path = dir.file("i.db");
    {
        // The store is closed at the end of this block, so the checks below see what was written
        // to disk.
        auto store = openSqliteStore(path, {.createAtRate = 11025});
        store->addTrack(metaFor("a", 1), collectLandmarks(testing::syntheticMusic(1, 5, 11025)));
    }
    auto store = openSqliteStore(path, {.requireRate = 11025});
    EXPECT_EQ(store->settings().sampleRate, 11025);
    EXPECT_EQ(store->settings().formatVersion, kFingerprintFormatVersion);
    EXPECT_EQ(store->tracks().size(), 1u);
    try {
        // The index exists already, so createAtRate cannot change its 11025; requireRate then
        // fails, and the message has to name both rates.
        openSqliteStore(path, {.createAtRate = 8000, .requireRate = 8000});
        FAIL() << "an index at 11025 opened for a query at 8000";
    } catch (const StoreError &e) {
        EXPECT_NE(std::string(e.what()).find("11025"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("8000"), std::string::npos) << e.what();
    }
}

TEST(SqliteStore, RefusesFilesThatAreNotAnIndexOfThisVersion)
{
    TempDir dir;
    const std::string text = dir.file("notes.txt");
    std::ofstream(text) << "not a database at all, just some text that is long enough\n";
    const std::string other = dir.file("other.db");
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
        // Creating a table makes this a real SQLite database, only without the tables of an index.
        sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    const std::string old = dir.file("old.db");
    openSqliteStore(old, {.createAtRate = kRate});
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(old.c_str(), &db), SQLITE_OK);
        // Only the version row changes, so the refusal can have no other cause.
        sqlite3_exec(db, "UPDATE meta SET value = 999 WHERE key = 'format_version'", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {dir.file("missing.db"), "no index"},
        {text, "not a sonmark index"},
        {other, "not a sonmark index"},
        {old, "format version 999"},
    };
    for (const auto &c : cases) {
        try {
            // Without createAtRate a missing file is an error and is not created.
            openSqliteStore(c.path, {});
            ADD_FAILURE() << c.path << " opened";
        } catch (const StoreError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
        }
    }
}

TEST(SqliteStore, ADamagedBucketIsReportedNotMisread)
{
    TempDir dir;
    const std::string path = dir.file("i.db");
    const auto a = collectLandmarks(testing::syntheticMusic(1, 6, kRate));
    openSqliteStore(path, {.createAtRate = kRate})->addTrack(metaFor("a", 1), a);
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // With no WHERE clause each bucket is overwritten, so it does not matter which one a
        // lookup reaches first.
        sqlite3_exec(db, "UPDATE postings SET data = x'80'", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    auto store = openSqliteStore(path, {});
    EXPECT_THROW(lookupAll(*store, a), StoreError);
    // The new track carries the records of a, which leads the add to the buckets just damaged.
    EXPECT_THROW(store->addTrack(metaFor("b", 2), a), StoreError);
    EXPECT_EQ(store->tracks().size(), 1u);  // the failed add left nothing behind
}

} // namespace
} // namespace sonmark::index
