// The PostgreSQL store against a real server (scripts/with_postgres.sh
// starts one); every test skips when none is configured.
#include "index/connection_string.h"
#include "index/landmark_collector.h"
#include "index/packed_postings.h"
#include "index/postgres_store.h"
#include "postgres_test_database.h"
#include "store_test_support.h"
#include "synthetic_audio.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>

namespace sonmark::index {
namespace {

using testing::PostgresTestDatabase;
using testing::lookupAll;
using testing::metaFor;

// Synthetic audio and indexes share this rate, except where a test is about the rate itself.
constexpr int kRate = 8000;

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test's body,
// before anything uses the server. In a helper it would leave only the helper, and the test would
// go on.
#define REQUIRE_SERVER(db)                                                                                             \
    if (!(db).available())                                                                                             \
    GTEST_SKIP() << testing::kPostgresSkipMessage

TEST(PostgresStore, StoresEveryRecordFindsItByHashAndRemovesIt)
{
    PostgresTestDatabase db;
    REQUIRE_SERVER(db);
    const auto a = collectLandmarks(testing::syntheticMusic(1, 12, kRate));
    auto b = collectLandmarks(testing::syntheticMusic(2, 12, kRate));
    b.push_back({77, kPackedHashMask});  // the highest hash survives the bucket's bits
    auto store = openPostgresStore(db.uri(), {.createAtRate = kRate});
    // A hash beyond the library's range is refused, and nothing of its track stays.
    std::vector<Landmark> beyond = a;
    // The record out of range comes last, after all the valid ones of a, so the refusal has to
    // cover the whole track and not just that record.
    beyond.push_back({77, 0xFFFFFFF0u});
    EXPECT_THROW(store->addTrack(metaFor("beyond.wav", 5), beyond), StoreError);
    EXPECT_TRUE(store->tracks().empty());
    const AddResult ra = store->addTrack(metaFor("a.wav", 11), a);
    // This content hash has its top bit set. PostgreSQL's bigint is signed, and there the same 64
    // bits read as -1152921504606846942, so the value read back below shows that the upper half of
    // the range survives storage.
    const AddResult rb = store->addTrack(metaFor("b.wav", 0xF000000000000022ull), b);
    ASSERT_TRUE(ra.added && rb.added);

    // Postings are compared as sets of (hash, track, frame), so the order in which rows come back
    // does not matter.
    std::set<std::tuple<uint32_t, int64_t, uint32_t>> expected;
    for (const Landmark &l : a)
        expected.insert({l.hash, ra.id, l.frame});
    for (const Landmark &l : b)
        expected.insert({l.hash, rb.id, l.frame});
    std::vector<Landmark> both = a;
    both.insert(both.end(), b.begin(), b.end());
    auto found = lookupAll(*store, both);
    // b's records whose hash a also has come back too; a's likewise.
    EXPECT_TRUE(std::includes(found.begin(), found.end(), expected.begin(), expected.end()));
    // Every expected posting was found above, so an equal size means that nothing else came back.
    EXPECT_EQ(found.size(), expected.size());

    const auto tracks = store->tracks();
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].meta.title, "Title a.wav");
    EXPECT_EQ(tracks[1].meta.contentHash, 0xF000000000000022ull);
    EXPECT_EQ(tracks[0].recordCount, a.size());
    const StoreStats s = store->stats();
    EXPECT_EQ(s.tracks, 2);
    EXPECT_EQ(s.records, static_cast<int64_t>(a.size() + b.size()));
    // The seconds are summed from the metadata handed to addTrack, not from the audio: the two
    // clips made here last 24 s together.
    EXPECT_DOUBLE_EQ(s.seconds, 25.0);
    EXPECT_GT(s.bytes, 0);

    // Same content again: skipped. Remove: only that track's records go.
    EXPECT_FALSE(store->addTrack(metaFor("copy.wav", 11), a).added);
    // The skipped copy has not taken over the content hash, which still leads to the first track.
    EXPECT_EQ(store->findContent(11), ra.id);
    EXPECT_TRUE(store->removeTrack(ra.id));
    EXPECT_FALSE(store->removeTrack(ra.id));
    EXPECT_FALSE(store->track(ra.id));
    std::erase_if(expected, [&](const auto &p) { return std::get<1>(p) == ra.id; });
    EXPECT_EQ(lookupAll(*store, both), expected);
    // Once its track is removed, the same content may be added again, and it gets a new id above
    // every earlier one. A reused id would tie anything still kept under the old id to the new
    // track.
    EXPECT_GT(store->addTrack(metaFor("a.wav", 11), a).id, rb.id);
}

// Without statistics the planner reads the whole postings table for a
// lookup; an add that writes much of the index, and compaction, gather them
// (counted apart from autovacuum's).
TEST(PostgresStore, LargeWritesGatherThePlannersStatistics)
{
    PostgresTestDatabase db;
    REQUIRE_SERVER(db);
    auto store = openPostgresStore(db.uri(), {.createAtRate = kRate});
    // The count is cumulative, so the test compares it before and after each step. The regclass
    // cast fails if the table does not exist, so opening with createAtRate must already have made
    // it.
    const auto analyses = [&] {
        return std::stoll(db.valuesInside("SELECT analyze_count FROM pg_stat_user_tables"
                                          " WHERE relid = 'sonmark_postings'::regclass")
                              .at(0));
    };
    EXPECT_EQ(analyses(), 0);
    store->addTrack(metaFor("first", 1), collectLandmarks(testing::syntheticMusic(1, 10, kRate)));
    const int64_t afterFirstAdd = analyses();
    EXPECT_GE(afterFirstAdd, 1);
    store->compact();
    EXPECT_GT(analyses(), afterFirstAdd);
}

// The adds leave several batches and one removed track. The same lookup is then made before
// compaction, after it, and through a new connection, and has to give the same postings each time.
TEST(PostgresStore, MergesAndCompactionKeepEveryRecordAndDropRemovedTracks)
{
    PostgresTestDatabase db;
    REQUIRE_SERVER(db);
    auto store = openPostgresStore(db.uri(), {.createAtRate = kRate});
    // Nine single-track adds, merged as they come into batches of other
    // bucket widths than a single track's.
    std::vector<Landmark> all;
    std::set<std::tuple<uint32_t, int64_t, uint32_t>> expected;
    int64_t removed = 0;
    for (uint32_t seed = 1; seed <= 9; ++seed) {
        const auto records = collectLandmarks(testing::syntheticMusic(seed, 10, kRate));
        const int64_t id = store->addTrack(metaFor("t" + std::to_string(seed), seed), records).id;
        all.insert(all.end(), records.begin(), records.end());
        // The removed track's records are already in the query but stay out of the expected set,
        // so any posting of it that a lookup still returns makes the comparison fail.
        if (seed == 3) {
            removed = id;
            continue;
        }
        for (const Landmark &l : records)
            expected.insert({l.hash, id, l.frame});
    }
    // Each batch holds at least twice the records of all smaller ones.
    const std::vector<std::string> sizes = db.valuesInside("SELECT records FROM sonmark_batches ORDER BY records");
    // With a single batch the size rule below would hold trivially, and compaction would have
    // nothing to merge.
    EXPECT_GE(sizes.size(), 2u);
    // Sizes come in ascending order, and this is the sum of those already seen. Batches of 100,
    // 200 and 700 records pass: 100 >= 0, 200 >= 2 * 100, 700 >= 2 * 300. A last batch of 500
    // would fail.
    int64_t smaller = 0;
    for (const std::string &records : sizes) {
        EXPECT_GE(std::stoll(records), 2 * smaller) << "batches of " << ::testing::PrintToString(sizes);
        smaller += std::stoll(records);
    }
    ASSERT_TRUE(store->removeTrack(removed));
    // No compaction has been asked for since the removal, so the lookup itself has to leave out
    // whatever rows the removed track still has.
    EXPECT_EQ(lookupAll(*store, all), expected);
    store->compact();
    EXPECT_EQ(db.valuesInside("SELECT count(*) FROM sonmark_batches"), std::vector<std::string>{"1"});
    EXPECT_EQ(db.valuesInside("SELECT count(*) FROM sonmark_removed"), std::vector<std::string>{"0"});
    EXPECT_EQ(lookupAll(*store, all), expected);
    // A store opened afresh knows only what the database holds, so this answer cannot come from
    // state kept by the first one.
    EXPECT_EQ(lookupAll(*openPostgresStore(db.uri(), {}), all), expected);
}

// Three connections take part: a reader holding a transaction open, the store compacting in a
// thread, and a new store that looks up while compaction waits. The reader commits only after that
// lookup, which therefore cannot succeed by waiting for compaction to end.
TEST(PostgresStore, CompactionHoldsOffNoLookup)
{
    PostgresTestDatabase db;
    REQUIRE_SERVER(db);
    auto store = openPostgresStore(db.uri(), {.createAtRate = kRate});
    std::vector<Landmark> all;
    std::set<std::tuple<uint32_t, int64_t, uint32_t>> expected;
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        auto records = collectLandmarks(testing::syntheticMusic(seed, 8, kRate));
        // Six tracks with 40 postings each give this hash 240, of which 200 remain once the second
        // track is removed.
        for (uint32_t i = 0; i < 40; ++i)  // a hash common enough for rows of its own
            records.push_back({5000 + i * 3, 4242});
        const int64_t id = store->addTrack(metaFor("t" + std::to_string(seed), seed), records).id;
        all.insert(all.end(), records.begin(), records.end());
        if (seed == 2)
            ASSERT_TRUE(store->removeTrack(id));
        else
            for (const Landmark &l : records)
                expected.insert({l.hash, id, l.frame});
    }
    // A reader whose transaction has read the postings and stays open:
    // compaction comes to wait for it, and while it waits other lookups
    // are answered in full (a table lock asked for would queue them).
    PGconn *reader = PQconnectdb(db.uri().c_str());
    ASSERT_EQ(PQstatus(reader), CONNECTION_OK) << PQerrorMessage(reader);
    // BEGIN and COMMIT report PGRES_COMMAND_OK and a SELECT reports PGRES_TUPLES_OK, so both count
    // as success. The result belongs to the caller and must be cleared, after its status has been
    // read.
    const auto run = [&](const char *sql) {
        PGresult *r = PQexec(reader, sql);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        PQclear(r);
        return ok;
    };
    // The SELECT takes an ACCESS SHARE lock on the postings, which PostgreSQL keeps until the
    // transaction ends and not just until the statement does.
    ASSERT_TRUE(run("BEGIN") && run("SELECT count(*) FROM sonmark_postings"));
    // The thread sets this while the loop below polls it, hence the atomic. The plain string
    // beside it is read only after the join.
    std::atomic<bool> done{false};
    std::string failure;
    // An exception leaving a thread's function ends the whole process, so the error is carried out
    // as text. Until the join the store belongs to this thread, since a libpq connection must not
    // be used by two threads at once.
    std::thread compacting([&] {
        try {
            store->compact();
        } catch (const StoreError &e) {
            failure = e.what();
        }
        done = true;
    });
    bool waited = false;
    // At most 600 polls of 50 ms, about 30 s. The loop also ends when compaction finishes without
    // having waited, which the check after it reports.
    for (int i = 0; i < 600 && !done && !waited; ++i) {
        waited = db.valuesInside("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                                 " AND wait_event_type = 'Lock'") != std::vector<std::string>{"0"};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(waited) << "compaction never waited for the open transaction";
    // The error is caught here so that the COMMIT and the join below still run: destroying a
    // thread that has not been joined ends the process.
    try {
        // Were the lookup queued behind compaction, it would wait for a COMMIT that comes only
        // after it. The 20 s bound turns that standstill into a StoreError.
        EXPECT_EQ(lookupAll(*openPostgresStore(db.uri(), {.waitSeconds = 20}), all), expected);
    } catch (const StoreError &e) {
        ADD_FAILURE() << "a lookup during compaction: " << e.what();
    }
    // This has to come before the join, because compaction is waiting for this very transaction.
    EXPECT_TRUE(run("COMMIT"));
    PQfinish(reader);
    compacting.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(db.valuesInside("SELECT count(*) FROM sonmark_batches"), std::vector<std::string>{"1"});
    // In PostgreSQL a concurrent index build that is cut short leaves an invalid index behind,
    // which queries ignore but writes still maintain. None may remain after the wait.
    EXPECT_EQ(db.valuesInside("SELECT count(*) FROM pg_index WHERE indrelid = 'sonmark_postings'::regclass"
                              " AND NOT indisvalid"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(lookupAll(*store, all), expected);
}

TEST(PostgresStore, ReadsAnIndexOfLayout3AndMarksItAtTheFirstWrite)
{
    PostgresTestDatabase db;
    REQUIRE_SERVER(db);
    const auto a = collectLandmarks(testing::syntheticMusic(1, 8, kRate));
    // The store is a temporary, so its connection is gone before the layout is changed underneath.
    const int64_t id = openPostgresStore(db.uri(), {.createAtRate = kRate})->addTrack(metaFor("a", 1), a).id;
    // Layout 3 differs only in having no rows of single hashes.
    db.execInside("UPDATE sonmark_meta SET value = 3 WHERE key = 'layout'");
    auto store = openPostgresStore(db.uri(), {});
    std::set<std::tuple<uint32_t, int64_t, uint32_t>> expected;
    for (const Landmark &l : a)
        expected.insert({l.hash, id, l.frame});
    // Reading alone must leave the mark at 3. The add further down goes through this same store,
    // so it is the write, not a new opening, that raises the mark to 4.
    EXPECT_EQ(lookupAll(*store, a), expected);
    EXPECT_EQ(db.valuesInside("SELECT value FROM sonmark_meta WHERE key = 'layout'"), std::vector<std::string>{"3"});
    store->addTrack(metaFor("b", 2), collectLandmarks(testing::syntheticMusic(2, 8, kRate)));
    EXPECT_EQ(db.valuesInside("SELECT value FROM sonmark_meta WHERE key = 'layout'"), std::vector<std::string>{"4"});
}

TEST(PostgresStore, ReopensWithItsSettingsAndRefusesAnotherRateOrVersion)
{
    PostgresTestDatabase db;
    REQUIRE_SERVER(db);
    // The message matters as well as the type, so these cases catch the error themselves. FAIL
    // returns from the test, and later steps never run on an index that should not have opened.
    try {
        openPostgresStore(db.uri(), {});
        FAIL() << "an empty database opened as an index";
    } catch (const StoreError &e) {
        EXPECT_NE(std::string(e.what()).find("no index"), std::string::npos) << e.what();
    }
    openPostgresStore(db.uri(), {.createAtRate = 11025})
        ->addTrack(metaFor("a", 1), collectLandmarks(testing::syntheticMusic(1, 5, 11025)));
    auto store = openPostgresStore(db.uri(), {.requireRate = 11025});
    EXPECT_EQ(store->settings().sampleRate, 11025);
    EXPECT_EQ(store->tracks().size(), 1u);
    try {
        // createAtRate does not make over an index that exists: it stays at 11025, and requireRate
        // then refuses it with a message giving the index's own rate.
        openPostgresStore(db.uri(), {.createAtRate = 8000, .requireRate = 8000});
        FAIL() << "an index at 11025 opened for a query at 8000";
    } catch (const StoreError &e) {
        EXPECT_NE(std::string(e.what()).find("11025"), std::string::npos) << e.what();
    }
    db.execInside("UPDATE sonmark_meta SET value = 999 WHERE key = 'format_version'");
    try {
        openPostgresStore(db.uri(), {});
        FAIL() << "an index of another version opened";
    } catch (const StoreError &e) {
        EXPECT_NE(std::string(e.what()).find("format version 999"), std::string::npos) << e.what();
    }
    // An index of the one-row-per-record layout: refused, with the way on.
    db.execInside("UPDATE sonmark_meta SET value = CASE key WHEN 'layout' THEN 2 ELSE 1 END"
                  " WHERE key IN ('layout', 'format_version')");
    try {
        openPostgresStore(db.uri(), {});
        FAIL() << "an index of the old layout opened";
    } catch (const StoreError &e) {
        EXPECT_NE(std::string(e.what()).find("one-row-per-record layout"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("index the tracks again"), std::string::npos) << e.what();
    }
}

// Both stores are open before either adds a track. The first then lists the track the second
// wrote, which shows that they share one index.
TEST(PostgresStore, TwoWritersOnAnEmptyDatabaseMakeOneIndex)
{
    PostgresTestDatabase db;
    REQUIRE_SERVER(db);
    auto first = openPostgresStore(db.uri(), {.createAtRate = kRate});
    auto second = openPostgresStore(db.uri(), {.createAtRate = kRate});
    const auto a = collectLandmarks(testing::syntheticMusic(1, 4, kRate));
    first->addTrack(metaFor("a", 1), a);
    second->addTrack(metaFor("b", 2), collectLandmarks(testing::syntheticMusic(2, 4, kRate)));
    EXPECT_EQ(first->tracks().size(), 2u);
}

TEST(PostgresStore, AServerThatStopsAnsweringIsReportedWithinTheBound)
{
    PostgresTestDatabase db;
    REQUIRE_SERVER(db);
    auto store = openPostgresStore(db.uri(), {.createAtRate = kRate, .waitSeconds = 2});
    const auto records = collectLandmarks(testing::syntheticMusic(1, 20, kRate));
    const auto backends = db.toolBackends();
    // Exactly one backend means that the signal below stops this store's own server process and no
    // other.
    ASSERT_EQ(backends.size(), 1u);
    // The server process of this connection stops: the socket stays open and
    // the kernel takes the data, but no answer ever comes.
    ASSERT_EQ(kill(backends[0], SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> messages;
    // The order matters: the add meets the silent server and uses up the wait, and the two calls
    // after it find the connection already given up.
    const std::function<void()> calls[] = {
        [&] { store->addTrack(metaFor("a", 1), records); },
        [&] { store->tracks(); },
        [&] { lookupAll(*store, records); },
    };
    // Each call leaves one message, whether it returns or throws a StoreError, so the indexes
    // below match the calls. A call that returned leaves "answered", which fits neither expected
    // text.
    for (const auto &call : calls) {
        try {
            call();
            messages.push_back("answered");
        } catch (const StoreError &e) {
            messages.push_back(e.what());
        }
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    // The stopped process would keep its session and any locks, so it is resumed before the index
    // is opened again. Nothing between the two signals may return from the test early.
    kill(backends[0], SIGCONT);
    EXPECT_NE(messages[0].find("no answer from the server in 2 s"), std::string::npos) << messages[0];
    // Once abandoned, the connection fails at once instead of waiting again.
    for (size_t i = 1; i < messages.size(); ++i)
        EXPECT_NE(messages[i].find("stopped answering"), std::string::npos) << messages[i];
    // A generous limit for slow machines. Even three full waits of 2 s would pass it, so it is the
    // messages that show the later calls did not wait.
    EXPECT_LT(waited, std::chrono::seconds(30));
    // The index is whole: the add never committed.
    EXPECT_TRUE(openPostgresStore(db.uri(), {})->tracks().empty());
}

TEST(PostgresStore, PasswordsNeverAppearInMessages)
{
    PostgresTestDatabase db;
    REQUIRE_SERVER(db);
    const std::string secret = "Sup3rSecretPw";
    // A server that refuses the connection (nothing listens on port 1).
    const std::string refused = "postgresql://sonmark:" + secret + "@127.0.0.1:1/nowhere";
    // The test server accepts any password; its index is at another rate.
    openPostgresStore(db.uri(), {.createAtRate = kRate});
    // The appended parameter relies on the test database's URI already having a query part, since
    // it starts with an ampersand.
    std::string reachable = db.uri() + "&password=" + secret;
    setenv("SONMARK_TEST_SECRET_DB", reachable.c_str(), 1);
    // The cases fail at different stages: connecting, parsing, checking the rate by URI and by
    // variable, and resolving an unset variable. Each reason is text that the message must still
    // contain, so hiding the password by dropping the whole message fails too.
    const struct {
        std::string location;
        PostgresOpenOptions options;
        std::string reason;
    } cases[] = {
        {refused, {}, "cannot connect"},
        {"postgresql://sonmark:" + secret + "@[bad", {}, "malformed"},
        {reachable, {.requireRate = 16000}, "16000"},
        {"env:SONMARK_TEST_SECRET_DB", {.requireRate = 16000}, "env:SONMARK_TEST_SECRET_DB"},
        {"env:SONMARK_TEST_UNSET_VARIABLE", {}, "SONMARK_TEST_UNSET_VARIABLE"},
    };
    for (const auto &c : cases) {
        try {
            openPostgresStore(c.location, c.options);
            ADD_FAILURE() << "opened: " << redactedConnection(c.location);
        } catch (const StoreError &e) {
            const std::string message = e.what();
            EXPECT_EQ(message.find(secret), std::string::npos) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
        // Redaction must also cope with the malformed URI and the unset variable: an exception
        // here would fail the test.
        EXPECT_EQ(redactedConnection(c.location).find(secret), std::string::npos);
    }
    // The variable's store opens and answers like the URI's.
    EXPECT_EQ(openPostgresStore("env:SONMARK_TEST_SECRET_DB", {.requireRate = kRate})->settings().sampleRate, kRate);
    // The environment belongs to the whole process, so the variable would otherwise stay set for
    // later tests.
    unsetenv("SONMARK_TEST_SECRET_DB");
}

// This works on strings and the environment alone and needs no server.
TEST(ConnectionString, NamesTheServerWithoutItsPassword)
{
    setenv("SONMARK_TEST_NAMED_DB", "host=db.example port=6432 user=u password=pw dbname=catalogue", 1);
    // The shown form keeps user, host, port and database, and leaves out the password and
    // parameters such as sslmode. Both URI schemes are shown as postgresql, parts not given are
    // not filled in, and a variable's name is followed by what it resolves to.
    const struct {
        std::string location;
        bool postgres;
        std::string shown;
    } cases[] = {
        {"index.db", false, "index.db"},
        {"postgresql://u:pw@db.example:6432/catalogue?sslmode=require", true, "postgresql://u@db.example:6432/catalogue"},
        {"postgres://db.example/catalogue", true, "postgresql://db.example/catalogue"},
        {"env:SONMARK_TEST_NAMED_DB", true, "env:SONMARK_TEST_NAMED_DB (postgresql://u@db.example:6432/catalogue)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isPostgresLocation(c.location), c.postgres) << c.location;
        EXPECT_EQ(redactedConnection(c.location), c.shown);
    }
    // The password is taken from the connection string in the second argument, and every
    // occurrence of it in the text is replaced.
    EXPECT_EQ(scrubPassword("said pw twice: pw", "postgresql://u:pw@h/d"), "said *** twice: ***");
    // Resolving gives the variable's value unchanged, password included, so the result is for
    // connecting and not for messages.
    EXPECT_EQ(resolveConnection("env:SONMARK_TEST_NAMED_DB"), "host=db.example port=6432 user=u password=pw dbname=catalogue");
    // This both cleans up and sets up the last check: a variable that is not set is an error, not
    // an empty connection string.
    unsetenv("SONMARK_TEST_NAMED_DB");
    EXPECT_THROW(resolveConnection("env:SONMARK_TEST_NAMED_DB"), StoreError);
}

} // namespace
} // namespace sonmark::index
