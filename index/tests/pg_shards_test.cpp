// The index spread over a coordinator and three shards (scripts/pg_shards.sh)
// against throw-away servers that scripts/with_postgres_shards.sh starts;
// skipped without them. One test, its steps in order: the last stops a shard,
// and the servers are shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <tuple>
#include <vector>

#include "audio/wav_file.h"
#include "exit_codes.h"
#include "index/landmark_collector.h"
#include "index/postgres_store.h"
#include "postgres_test_database.h"
#include "cli_outcome.h"
#include "synthetic_audio.h"
#include "temp_dir.h"

namespace sonmark::index {
namespace {

using testing::PostgresTestDatabase;

constexpr int kRate = 8000;
constexpr int kShards = 3;

using testing::Outcome;
using testing::sonmark;

std::string shardVariable(int n) { return "SONMARK_TEST_SHARD_" + std::to_string(n); }

// A JSON line without its "track":ID fields.
std::string withoutTrackIds(std::string text) {
    const std::string key = ",\"track\":";
    for (size_t at; (at = text.find(key)) != std::string::npos;) {
        size_t end = at + key.size();
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        text.erase(at, end - at);
    }
    return text;
}

TEST(PgShards, SameAnswersAsOneServerNoHalfTrackAndAStoppedShardNamed) {
    if (!std::getenv("SONMARK_TEST_SHARD_1") || !PostgresTestDatabase().available())
        GTEST_SKIP() << "no shard servers: scripts/with_postgres_shards.sh starts them";
    testing::TempDir dir;
    PostgresTestDatabase coordinator, single;
    std::vector<std::unique_ptr<PostgresTestDatabase>> shards;
    std::string setup = "bash " SONMARK_SOURCE_DIR "/scripts/pg_shards.sh '" + coordinator.uri() + "'";
    for (int n = 1; n <= kShards; ++n) {
        shards.push_back(std::make_unique<PostgresTestDatabase>(shardVariable(n).c_str()));
        setup += " '" + shards.back()->uri() + "'";
    }
    ASSERT_EQ(std::system((setup + " >/dev/null").c_str()), 0) << setup;

    const auto track = [&](uint32_t seed, double seconds) {
        const std::string path = dir.file("track" + std::to_string(seed) + ".wav");
        audio::writeWavFile(path, testing::syntheticMusic(seed, seconds, kRate), kRate);
        return path;
    };
    const auto clip = [&](uint32_t seed, double start, double seconds) {
        const auto whole = testing::syntheticMusic(seed, start + seconds, kRate);
        const std::string path = dir.file("clip" + std::to_string(seed) + ".wav");
        audio::writeWavFile(path, std::vector<int16_t>(whole.begin() + static_cast<long>(start * kRate), whole.end()),
                            kRate);
        return path;
    };
    std::vector<std::string> tracks, clips;
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        tracks.push_back(track(seed, 14));
        clips.push_back(clip(seed, 4, 6));
    }
    clips.push_back(clip(40, 2, 6));  // indexed nowhere
    std::vector<std::string> identify = {"identify", "--format", "json", "--db", ""};
    identify.insert(identify.end(), clips.begin(), clips.end());
    // Track ids follow the order in which parallel adds finish: answers
    // are compared by path.
    const auto answers = [&](const std::string& db) {
        identify[4] = db;
        Outcome o = sonmark(identify);
        o.out = withoutTrackIds(o.out);
        return o;
    };

    // The same adds and a removal on one server and on the shards: the
    // same answers, and every shard holds part of the postings.
    for (const std::string& db : {single.uri(), coordinator.uri()}) {
        std::vector<std::string> add = {"index", "add", "--db", db};
        add.insert(add.end(), tracks.begin(), tracks.end());
        ASSERT_EQ(sonmark(add).status, cli::kExitOk) << db;
        ASSERT_EQ(sonmark({"index", "remove", "--db", db, tracks[2]}).status, cli::kExitOk);
    }
    const Outcome one = answers(single.uri());
    const Outcome sharded = answers(coordinator.uri());
    EXPECT_EQ(one.status, cli::kExitNoMatch) << one.err;  // the removed track and the stranger
    EXPECT_EQ(sharded.status, one.status) << sharded.err;
    EXPECT_EQ(sharded.out, one.out);
    EXPECT_NE(one.out.find(tracks[0]), std::string::npos) << one.out;
    for (const auto& shard : shards)
        EXPECT_NE(shard->valuesInside("SELECT count(*) FROM sonmark_postings"), std::vector<std::string>{"0"});
    // Merged and swept, still the same. A reader already under way, whose
    // coordinator snapshot lists the batches before the merge and which
    // reaches the shards after it, still finds every row of them there.
    const std::string listing = "SELECT string_agg(id::text, ',' ORDER BY id) FROM sonmark_batches";
    const std::string counting =
        "SELECT count(*) FROM sonmark_postings WHERE batch IN (" + coordinator.valuesInside(listing).at(0) + ")";
    const std::string before = coordinator.valuesInside(counting).at(0);
    PGconn* reader = PQconnectdb(coordinator.uri().c_str());
    ASSERT_EQ(PQstatus(reader), CONNECTION_OK) << PQerrorMessage(reader);
    const auto value = [&](const std::string& sql) {
        PGresult* r = PQexec(reader, sql.c_str());
        std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0)
                                                                                  : PQresultErrorMessage(r);
        PQclear(r);
        return v;
    };
    EXPECT_EQ(value("BEGIN ISOLATION LEVEL REPEATABLE READ; " + listing), coordinator.valuesInside(listing).at(0));
    openPostgresStore(coordinator.uri(), {})->compact();
    EXPECT_NE(coordinator.valuesInside(listing).at(0), value(listing)) << "compaction merged nothing";
    EXPECT_EQ(value(counting), before);
    EXPECT_EQ(value("COMMIT; SELECT 1"), "1");
    PQfinish(reader);
    EXPECT_EQ(answers(coordinator.uri()).out, one.out);

    // An add whose last shard refuses its rows at commit, after the others
    // may have committed theirs: no track appears, no answer changes, and
    // the sweep leaves no row of it on any shard.
    shards.back()->execInside(
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'shard refuses'; END$$;"
        "CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON sonmark_postings DEFERRABLE INITIALLY DEFERRED"
        " FOR EACH ROW EXECUTE FUNCTION refuse()");
    const std::string late = track(3, 14);  // the removed track's audio, now to come back
    const Outcome failed = sonmark({"index", "add", "--db", coordinator.uri(), late});
    EXPECT_EQ(failed.status, cli::kExitSomeFailed);
    EXPECT_NE(failed.err.find("shard refuses"), std::string::npos) << failed.err;
    shards.back()->execInside("DROP TRIGGER refuse ON sonmark_postings");
    EXPECT_EQ(openPostgresStore(coordinator.uri(), {})->tracks().size(), 5u);
    EXPECT_EQ(answers(coordinator.uri()).out, one.out);
    openPostgresStore(coordinator.uri(), {})->compact();
    const std::vector<std::string> live = coordinator.valuesInside("SELECT string_agg(id::text, ',') FROM sonmark_batches");
    ASSERT_EQ(live.size(), 1u);
    for (const auto& shard : shards)
        EXPECT_EQ(shard->valuesInside("SELECT count(*) FROM sonmark_postings WHERE batch NOT IN (" + live[0] + ")"),
                  std::vector<std::string>{"0"});

    // Two compactions between a lookup's read and its check: the batches it
    // read are replaced and their rows deleted. It asks again and gives the
    // postings it would have given before, none lost or doubled.
    std::vector<uint32_t> hashes;
    for (const Landmark& l : collectLandmarks(testing::syntheticMusic(1, 14, kRate))) hashes.push_back(l.hash);
    const auto postings = [&](FingerprintStore& store) {
        std::vector<std::tuple<uint32_t, int64_t, uint32_t>> out;
        store.lookup(hashes, [&](uint32_t h, int64_t t, uint32_t f) { out.emplace_back(h, t, f); });
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto reading = openPostgresStore(coordinator.uri(), {});
    for (uint32_t seed : {7u, 8u})  // batches beside the merged one, for the next merge to replace
        reading->addTrack({"extra" + std::to_string(seed), "", "", 14, seed},
                          collectLandmarks(testing::syntheticMusic(seed, 14, kRate)));
    const auto unmerged = postings(*reading);
    ASSERT_FALSE(unmerged.empty());
    const std::string batchesBefore = coordinator.valuesInside(listing).at(0);
    int reads = 0;
    setShardedLookupReadHook([&] {
        if (reads++ > 0) return;
        const auto merging = openPostgresStore(coordinator.uri(), {});
        merging->compact();
        merging->compact();  // deletes the rows of the batches the first one replaced
    });
    const auto raced = postings(*reading);
    setShardedLookupReadHook({});
    EXPECT_EQ(reads, 2) << "the lookup did not ask again";
    EXPECT_NE(coordinator.valuesInside(listing).at(0), batchesBefore) << "compaction merged nothing";
    EXPECT_EQ(raced, unmerged);
    for (const auto& shard : shards)
        EXPECT_EQ(shard->valuesInside("SELECT count(*) FROM sonmark_postings WHERE batch IN (" + batchesBefore + ")"),
                  std::vector<std::string>{"0"}) << "the rows the lookup first read are still there";

    // The size counts every shard's postings, as each shard reports them.
    const auto sizeOf = [](const PostgresTestDatabase& db, const std::string& tables) {
        const auto v = db.valuesInside("SELECT sum(pg_total_relation_size(t)) FROM unnest(ARRAY[" + tables +
                                       "]::regclass[]) AS t");
        return v.size() == 1 ? std::stoll(v[0]) : -1;
    };
    int64_t counted = 0, measured = -1;
    for (int attempt = 0; attempt < 5 && counted != measured; ++attempt) {  // autovacuum may shrink a shard
        counted = openPostgresStore(coordinator.uri(), {})->stats().bytes;
        measured = sizeOf(coordinator, "'sonmark_tracks', 'sonmark_meta', 'sonmark_batches', 'sonmark_removed',"
                                       " 'sonmark_retired'");
        for (const auto& shard : shards) measured += sizeOf(*shard, "'sonmark_postings'");
    }
    EXPECT_EQ(counted, measured);

    // A shard stopped between queries: the next query fails naming it.
    ASSERT_EQ(std::system((std::string(std::getenv("SONMARK_TEST_SHARD_STOP_2")) + " >/dev/null 2>&1").c_str()), 0);
    const Outcome stopped = answers(coordinator.uri());
    EXPECT_EQ(stopped.status, cli::kExitSomeFailed) << stopped.err;
    EXPECT_NE(stopped.err.find("sonmark_shard_2"), std::string::npos) << stopped.err;
    // The store checks every shard once a statement fails: the one down is named,
    // however the statement failed.
    EXPECT_NE(stopped.err.find("shards not answering: sonmark_shard_2]"), std::string::npos) << stopped.err;
    // Every clip an error, none an answer.
    std::istringstream lines(stopped.out);
    int errors = 0;
    for (std::string line; std::getline(lines, line); ++errors)
        EXPECT_NE(line.find("\"error\""), std::string::npos) << line;
    EXPECT_EQ(errors, static_cast<int>(clips.size())) << stopped.out;
    // Its size cannot be counted: said so, never a smaller figure.
    const Outcome stats = sonmark({"index", "stats", "--db", coordinator.uri()});
    EXPECT_EQ(stats.status, cli::kExitSomeFailed) << stats.out;
    EXPECT_NE(stats.err.find("sonmark_shard_2"), std::string::npos) << stats.err;
    EXPECT_EQ(stats.out, "");
}

} // namespace
} // namespace sonmark::index
