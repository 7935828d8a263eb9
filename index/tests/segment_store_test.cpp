#include "index/landmark_collector.h"
#include "index/posting_lookup.h"
#include "index/segment_file.h"
#include "index/segment_store.h"
#include "index/sqlite_store.h"
#include "store_test_support.h"
#include "synthetic_audio.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <tuple>

namespace sonmark::index {
namespace {

using testing::TempDir;
using testing::lookupAll;
using testing::metaFor;

constexpr int kRate = 8000;

// Records of a made-up track: a few thousand (frame, hash) pairs, ordered
// and without repeats as the collector gives them, with hashes crowded
// into a narrow range so that tracks share many of them.
std::vector<Landmark> randomTrack(uint32_t seed, size_t count = 3000)
{
    std::mt19937 rng(seed);
    std::set<std::pair<uint32_t, uint32_t>> pairs;
    while (pairs.size() < count)
        pairs.insert({static_cast<uint32_t>(rng() % 20000), static_cast<uint32_t>(rng() % 5000) * 397 % (1u << 22)});
    std::vector<Landmark> out;
    for (const auto &[frame, hash] : pairs)
        out.push_back({frame, hash});
    return out;
}

std::vector<Landmark> joined(const std::vector<std::vector<Landmark>> &tracks)
{
    std::vector<Landmark> all;
    for (const auto &t : tracks)
        all.insert(all.end(), t.begin(), t.end());
    return all;
}

TEST(SegmentStore, StoresEveryRecordAndFindsItByHash)
{
    TempDir dir;
    const auto a = collectLandmarks(testing::syntheticMusic(1, 12, kRate));
    const auto b = collectLandmarks(testing::syntheticMusic(2, 12, kRate));
    ASSERT_GT(a.size(), 500u);
    auto store = openSegmentStore(dir.file("i"), {.createAtRate = kRate});
    const AddResult ra = store->addTrack(metaFor("a.wav", 11), a);
    const AddResult rb = store->addTrack(metaFor("b.wav", 22), b);
    ASSERT_TRUE(ra.added && rb.added);

    std::set<std::tuple<uint32_t, int64_t, uint32_t>> expected;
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
    EXPECT_DOUBLE_EQ(s.seconds, 25.0);
    EXPECT_GT(s.bytes, 0);
}

// Track by track (every few adds merge segments), in batches, and in the
// single-file store: the same postings come back.
TEST(SegmentStore, MergedSegmentsAnswerAsOneBatchAndAsTheSingleFileStore)
{
    TempDir dir;
    std::vector<std::vector<Landmark>> tracks;
    for (uint32_t i = 0; i < 70; ++i)
        tracks.push_back(randomTrack(i + 1));
    auto single = openSegmentStore(dir.file("one-by-one"), {.createAtRate = kRate});
    auto batched = openSegmentStore(dir.file("batched"), {.createAtRate = kRate});
    auto reference = openSqliteStore(dir.file("reference.db"), {.createAtRate = kRate});
    std::vector<TrackToAdd> batch;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const TrackMeta meta = metaFor("t" + std::to_string(i), i + 1);
        EXPECT_EQ(single->addTrack(meta, tracks[i]).id, static_cast<int64_t>(i + 1));
        reference->addTrack(meta, tracks[i]);
        batch.push_back({meta, tracks[i]});
        if (batch.size() == 9 || i + 1 == tracks.size()) {
            const auto results = batched->addTracks(batch);
            for (size_t k = 0; k < results.size(); ++k)
                EXPECT_EQ(results[k].id, static_cast<int64_t>(i + 2 - batch.size() + k));
            batch.clear();
        }
    }
    const auto all = joined(tracks);
    const auto expected = lookupAll(*reference, all);
    EXPECT_EQ(lookupAll(*single, all), expected);
    EXPECT_EQ(lookupAll(*batched, all), expected);
    // Fewer segment files than adds: they were merged.
    size_t files = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.file("one-by-one")))
        files += e.path().extension() == ".seg";
    EXPECT_LT(files, 16u);
    // Seventy small tracks added one by one: every lookup searches each
    // segment, so a small catalogue keeps very few.
    EXPECT_LE(files, 3u);
    // And a new process reads the same.
    single.reset();
    EXPECT_EQ(lookupAll(*openSegmentStore(dir.file("one-by-one"), {}), all), expected);
}

// The lookup in two steps (counts first, then the postings of chosen
// hashes, of all tracks or of a few) gives what the plain lookup gives:
// over merged segments, hashes long enough to be cut into blocks, and a
// segment with a removed track.
TEST(SegmentStore, CountsAndPostingsOfChosenTracksAgreeWithTheWholeLookup)
{
    TempDir dir;
    auto store = openSegmentStore(dir.file("i"), {.createAtRate = kRate});
    std::vector<std::vector<Landmark>> tracks;
    std::vector<TrackToAdd> batch;
    for (uint32_t i = 0; i < 12; ++i)
        tracks.push_back(randomTrack(i + 300, 40000));
    for (uint32_t i = 0; i < 12; ++i)
        batch.push_back({metaFor("t" + std::to_string(i), i + 1), tracks[i]});
    store->addTracks(std::span<const TrackToAdd>(batch).first(9));  // about 70 postings per hash in one segment
    for (size_t i = 9; i < 12; ++i)
        store->addTrack(batch[i].meta, tracks[i]);
    ASSERT_TRUE(store->removeTrack(4));  // too few removed to rewrite its segment
    const auto whole = lookupAll(*store, joined(tracks));
    std::vector<uint32_t> hashes;
    for (const auto &[h, t, f] : whole)
        if (hashes.empty() || hashes.back() != h)
            hashes.push_back(h);
    hashes.push_back(kHashSpace - 1);  // one the index does not hold
    std::map<uint32_t, uint64_t> perHash;
    for (const auto &[h, t, f] : whole)
        ++perHash[h];
    ASSERT_GT(std::max_element(perHash.begin(), perHash.end(), [](auto &a, auto &b) { return a.second < b.second; })
                  ->second,
              3 * kPostingsPerBlock);

    const auto lookup = store->beginLookup(hashes);
    const auto counts = lookup->counts();
    ASSERT_EQ(counts.size(), hashes.size());
    for (size_t i = 0; i < hashes.size(); ++i)
        EXPECT_EQ(counts[i], perHash[hashes[i]]) << hashes[i];
    const auto fetched = [&](std::span<const uint32_t> which, std::span<const int64_t> only) {
        PostingRuns runs;
        lookup->fetch(which, only, runs);
        std::set<std::tuple<uint32_t, int64_t, uint32_t>> out;
        size_t first = 0;
        for (const PostingRuns::Run &r : runs.runs) {
            for (size_t k = first; k < r.end; ++k)
                out.insert({hashes[r.hash], postingTrack(runs.postings[k]), postingFrame(runs.postings[k])});
            first = r.end;
        }
        return out;
    };
    std::vector<uint32_t> every(hashes.size()), someHashes;
    for (uint32_t i = 0; i < every.size(); ++i) {
        every[i] = i;
        if (i % 3 == 0)
            someHashes.push_back(i);
    }
    EXPECT_EQ(fetched(every, {}), whole);
    const std::vector<int64_t> someTracks = {1, 4, 5, 9, 11};
    for (const auto &which : {every, someHashes}) {
        std::set<std::tuple<uint32_t, int64_t, uint32_t>> expected;
        for (const auto &p : whole)
            if (std::binary_search(which.begin(), which.end(),
                                   static_cast<uint32_t>(std::lower_bound(hashes.begin(), hashes.end(), std::get<0>(p)) -
                                                         hashes.begin())) &&
                std::binary_search(someTracks.begin(), someTracks.end(), std::get<1>(p)))
                expected.insert(p);
        EXPECT_EQ(fetched(which, someTracks), expected);
    }
}

// A hash with many blocks, asked for many of its tracks: more blocks are
// wanted than a lookup asks for at once, and they come in order all the same.
TEST(SegmentStore, ChosenTracksOfAHashOfManyBlocksComeInOrder)
{
    TempDir dir;
    auto store = openSegmentStore(dir.file("i"), {.createAtRate = kRate});
    constexpr uint32_t kHash = 12345, kTracks = 60, kFrames = 40;
    std::vector<std::vector<Landmark>> tracks(kTracks);
    std::vector<TrackToAdd> batch;
    for (uint32_t t = 0; t < kTracks; ++t) {
        for (uint32_t f = 0; f < kFrames; ++f)
            tracks[t].push_back({f * 10 + t % 7, kHash});
        batch.push_back({metaFor("t" + std::to_string(t), t + 1), tracks[t]});
    }
    store->addTracks(batch);
    std::vector<int64_t> wanted;
    std::vector<uint64_t> expected;
    for (int64_t track = 1; track <= kTracks; ++track) {
        if (track % 5 == 0)
            continue;
        wanted.push_back(track);
        for (const Landmark &l : tracks[static_cast<size_t>(track - 1)])
            expected.push_back(static_cast<uint64_t>(track) << 32 | l.frame);
    }
    ASSERT_GT(expected.size(), 40 * kPostingsPerBlock);
    const std::vector<uint32_t> hashes = {kHash};
    const auto lookup = store->beginLookup(hashes);
    ASSERT_EQ(lookup->counts()[0], uint64_t{kTracks} * kFrames);
    PostingRuns runs;
    const std::vector<uint32_t> which = {0};
    lookup->fetch(which, wanted, runs);
    EXPECT_EQ(runs.postings, expected);
    ASSERT_EQ(runs.runs.size(), 1u);
    EXPECT_EQ(runs.runs[0].end, expected.size());
}

TEST(SegmentStore, ABatchSkipsKnownContentAndRepeatsWithinItself)
{
    TempDir dir;
    auto store = openSegmentStore(dir.file("i"), {.createAtRate = kRate});
    const auto a = randomTrack(1), b = randomTrack(2);
    store->addTrack(metaFor("a", 1), a);
    const std::vector<TrackToAdd> batch = {{metaFor("a-again", 1), a}, {metaFor("b", 2), b}, {metaFor("b2", 2), b}};
    const auto results = store->addTracks(batch);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(results[0].added);
    EXPECT_EQ(results[0].id, 1);
    EXPECT_TRUE(results[1].added);
    EXPECT_FALSE(results[2].added);
    EXPECT_EQ(results[2].id, results[1].id);
    EXPECT_EQ(store->tracks().size(), 2u);
}

TEST(SegmentStore, RemovingTracksDropsTheirRecordsAndShrinksTheIndex)
{
    TempDir dir;
    std::vector<std::vector<Landmark>> tracks;
    for (uint32_t i = 0; i < 40; ++i)
        tracks.push_back(randomTrack(i + 100));
    auto store = openSegmentStore(dir.file("i"), {.createAtRate = kRate});
    for (size_t i = 0; i < tracks.size(); ++i)
        store->addTrack(metaFor("t" + std::to_string(i), i + 1), tracks[i]);
    const auto all = joined(tracks);
    const auto before = lookupAll(*store, all);
    const int64_t fullBytes = store->stats().bytes;

    for (int64_t id = 2; id <= 40; id += 2)
        EXPECT_TRUE(store->removeTrack(id));
    EXPECT_FALSE(store->removeTrack(2));
    auto expected = before;
    std::erase_if(expected, [](const auto &p) { return std::get<1>(p) % 2 == 0; });
    EXPECT_EQ(lookupAll(*store, all), expected);
    EXPECT_EQ(lookupAll(*openSegmentStore(dir.file("i"), {}), all), expected);  // another process agrees
    // Segments a quarter removed were rewritten on the way; compact does the rest.
    store->compact();
    EXPECT_EQ(lookupAll(*store, all), expected);
    EXPECT_LT(store->stats().bytes, fullBytes * 6 / 10);

    // Removed content may come back, under a new id.
    const int64_t again = store->addTrack(metaFor("t1", 2), tracks[1]).id;
    EXPECT_GT(again, 40);
    EXPECT_EQ(lookupAll(*store, tracks[1]).count({tracks[1].front().hash, again, tracks[1].front().frame}), 1u);
}

TEST(SegmentStore, ReopensWithItsSettingsAndRefusesAnotherRate)
{
    TempDir dir;
    const std::string path = dir.file("i");
    openSegmentStore(path, {.createAtRate = 11025})->addTrack(metaFor("a", 1), randomTrack(1));
    auto store = openSegmentStore(path, {.requireRate = 11025});
    EXPECT_EQ(store->settings().sampleRate, 11025);
    EXPECT_EQ(store->tracks().size(), 1u);
    try {
        openSegmentStore(path, {.createAtRate = 8000, .requireRate = 8000});
        FAIL() << "an index at 11025 opened for a query at 8000";
    } catch (const StoreError &e) {
        EXPECT_NE(std::string(e.what()).find("11025"), std::string::npos) << e.what();
    }
}

TEST(SegmentStore, RefusesWhatIsNotAnIndexOfThisLayout)
{
    TempDir dir;
    const std::string text = dir.file("notes.txt");
    std::ofstream(text) << "not an index\n";
    const std::string old = dir.file("old.db");
    openSqliteStore(old, {.createAtRate = kRate});
    const std::string crowded = dir.file("crowded");
    std::filesystem::create_directory(crowded);
    std::ofstream(crowded + "/photo.jpg") << "x";
    // An index directory of the layout before per-hash counts.
    const std::string earlier = dir.file("earlier");
    openSegmentStore(earlier, {.createAtRate = kRate})->addTrack(metaFor("a", 1), randomTrack(1));
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((earlier + "/catalogue.sqlite").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "UPDATE meta SET value = 2 WHERE key = 'layout_version'", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    const struct {
        std::string path;
        int createAtRate;
        std::string message;
    } cases[] = {
        {dir.file("missing"), 0, "no index"},
        {text, kRate, "not a sonmark index"},
        {old, kRate, "sonmark index upgrade"},
        {crowded, kRate, "not a sonmark index"},
        {earlier, 0, "layout version 2, this program reads versions 3 to 4; index the tracks again"},
        {"", kRate, "not a place for an index"},
        {":memory:", kRate, "not a place for an index"},
    };
    for (const auto &c : cases) {
        try {
            openSegmentStore(c.path, {.createAtRate = c.createAtRate});
            ADD_FAILURE() << c.path << " opened";
        } catch (const StoreError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
        }
    }
}

uint32_t segmentVersion(const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    unsigned char head[12] = {};
    in.read(reinterpret_cast<char *>(head), sizeof head);
    return segment_detail::readU32(head + 8);
}

std::vector<std::string> segmentFiles(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".seg")
            out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

int64_t layoutVersion(const std::string &dir)
{
    sqlite3 *db = nullptr;
    int64_t version = -1;
    if (sqlite3_open_v2((dir + "/catalogue.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *q = nullptr;
        sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = 'layout_version'", -1, &q, nullptr);
        if (q && sqlite3_step(q) == SQLITE_ROW)
            version = sqlite3_column_int64(q, 0);
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return version;
}

// Rewrites a segment file in place in the layout before the key table.
void rewriteInLayout3(const std::string &file)
{
    {
        SegmentReader now(file);
        SegmentWriter old(file + ".old", now.firstTrack(), now.lastTrack(), now.hashCount(), 3);
        SegmentReader::Cursor c;
        while (now.next(c))
            now.forEachAt(c, [&](int64_t track, uint32_t frame) { old.add(c.hash, track, frame); });
        old.finish();
    }
    std::filesystem::rename(file + ".old", file);
}

// Each hash's count of postings, from the lookup in two steps.
std::vector<uint64_t> countsOf(FingerprintStore &store, const std::vector<uint32_t> &hashes)
{
    const auto lookup = store.beginLookup(hashes);
    return {lookup->counts().begin(), lookup->counts().end()};
}

// An index of layout 3 (each slot's key entry in front of its postings),
// made from one of today's by rewriting its segments in that layout: it is
// read as it was, answers as before, its first write marks it layout 4
// (older programs then refuse it with a message) while its old segments
// stay readable, and compaction leaves only segments of the new layout.
TEST(SegmentStore, AnIndexOfTheLayoutBeforeTheKeyTableIsReadAndConvertedAsItIsWritten)
{
    TempDir dir;
    const std::string path = dir.file("i");
    std::vector<std::vector<Landmark>> tracks;
    for (uint32_t i = 0; i < 14; ++i)
        tracks.push_back(randomTrack(i + 500, i < 8 ? 40000 : 3000));  // long hashes, cut into blocks
    std::vector<TrackToAdd> batch;
    for (uint32_t i = 0; i < 8; ++i)
        batch.push_back({metaFor("t" + std::to_string(i), i + 1), tracks[i]});
    {
        auto store = openSegmentStore(path, {.createAtRate = kRate});
        store->addTracks(batch);
        for (uint32_t i = 8; i < 12; ++i)
            store->addTrack(metaFor("t" + std::to_string(i), i + 1), tracks[i]);
        ASSERT_TRUE(store->removeTrack(3));
    }
    const auto all = joined(tracks);
    const auto reference = openSqliteStore(dir.file("reference.db"), {.createAtRate = kRate});
    for (uint32_t i = 0; i < 12; ++i)
        reference->addTrack(metaFor("t" + std::to_string(i), i + 1), tracks[i]);
    reference->removeTrack(3);
    const auto expected = lookupAll(*reference, all);
    std::vector<uint32_t> hashes;
    for (const auto &[h, t, f] : expected)
        if (hashes.empty() || hashes.back() != h)
            hashes.push_back(h);
    const auto expectedCounts = countsOf(*reference, hashes);

    for (const std::string &file : segmentFiles(path)) {
        rewriteInLayout3(file);
        ASSERT_EQ(segmentVersion(file), 3u);
    }
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((path + "/catalogue.sqlite").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "UPDATE meta SET value = 3 WHERE key = 'layout_version'", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_GE(segmentFiles(path).size(), 2u);

    auto reader = openSegmentStore(path, {.readOnly = true});
    EXPECT_EQ(lookupAll(*reader, all), expected);
    EXPECT_EQ(countsOf(*reader, hashes), expectedCounts);
    EXPECT_EQ(layoutVersion(path), 3);

    // One track more: a segment of the new layout beside the old ones (a
    // second would merge all four).
    auto store = openSegmentStore(path, {});
    store->addTrack(metaFor("t12", 13), tracks[12]);
    reference->addTrack(metaFor("t12", 13), tracks[12]);
    EXPECT_EQ(layoutVersion(path), 4);
    std::set<uint32_t> versions;
    for (const std::string &file : segmentFiles(path))
        versions.insert(segmentVersion(file));
    EXPECT_EQ(versions, (std::set<uint32_t>{3, 4}));
    auto grown = lookupAll(*reference, all);
    EXPECT_EQ(lookupAll(*store, all), grown);
    EXPECT_EQ(countsOf(*store, hashes), countsOf(*reference, hashes));
    EXPECT_EQ(lookupAll(*reader, all), grown);  // a reader of the index as it was follows

    // A merge of old and new segments.
    store->addTrack(metaFor("t13", 14), tracks[13]);
    reference->addTrack(metaFor("t13", 14), tracks[13]);
    grown = lookupAll(*reference, all);
    const auto grownCounts = countsOf(*reference, hashes);
    EXPECT_EQ(lookupAll(*store, all), grown);
    EXPECT_EQ(countsOf(*store, hashes), grownCounts);

    store->compact();
    for (const std::string &file : segmentFiles(path))
        EXPECT_EQ(segmentVersion(file), 4u) << file;
    EXPECT_EQ(lookupAll(*store, all), grown);
    EXPECT_EQ(countsOf(*openSegmentStore(path, {}), hashes), grownCounts);
}

// A compacted index of layout 3 (one segment, nothing removed) is
// converted by compaction too.
TEST(SegmentStore, CompactionConvertsASingleSegmentOfTheOlderLayout)
{
    TempDir dir;
    const std::string path = dir.file("i");
    const auto a = randomTrack(7);
    openSegmentStore(path, {.createAtRate = kRate})->addTrack(metaFor("a", 1), a);
    const auto files = segmentFiles(path);
    ASSERT_EQ(files.size(), 1u);
    rewriteInLayout3(files.front());
    auto store = openSegmentStore(path, {});
    const auto expected = lookupAll(*store, a);
    store->compact();
    const auto after = segmentFiles(path);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(segmentVersion(after.front()), 4u);
    EXPECT_EQ(lookupAll(*store, a), expected);
}

// What a killed add leaves (a synced segment the catalogue never listed)
// changes nothing and goes with the next compaction; a damaged segment is
// reported, never misread.
TEST(SegmentStore, LeftoversOfAKilledAddAreIgnoredAndDamageIsReported)
{
    TempDir dir;
    const std::string path = dir.file("i");
    const auto a = randomTrack(1);
    auto store = openSegmentStore(path, {.createAtRate = kRate});
    store->addTrack(metaFor("a", 1), a);
    const auto expected = lookupAll(*store, a);
    std::filesystem::copy_file(path + "/1.seg", path + "/77.seg");
    std::ofstream(path + "/78.seg.tmp") << "half a segment";
    auto other = openSegmentStore(path, {});
    EXPECT_EQ(lookupAll(*other, a), expected);
    EXPECT_EQ(other->tracks().size(), 1u);
    other->compact();
    EXPECT_FALSE(std::filesystem::exists(path + "/77.seg"));
    EXPECT_FALSE(std::filesystem::exists(path + "/78.seg.tmp"));
    EXPECT_EQ(lookupAll(*other, a), expected);

    other.reset();
    store.reset();
    std::string segment;
    for (const auto &e : std::filesystem::directory_iterator(path))
        if (e.path().extension() == ".seg")
            segment = e.path().string();
    const auto size = std::filesystem::file_size(segment);
    for (const auto &damage : {std::string("truncated"), std::string("postings"), std::string("keys")}) {
        std::filesystem::copy_file(segment, segment + ".good", std::filesystem::copy_options::overwrite_existing);
        if (damage == "truncated") {
            std::filesystem::resize_file(segment, size - 3);
        } else {
            std::fstream f(segment, std::ios::in | std::ios::out | std::ios::binary);
            // The key table follows the postings, whose size the header gives.
            unsigned char head[40] = {};
            f.read(reinterpret_cast<char *>(head), sizeof head);
            f.seekp(damage == "postings" ? 64 : static_cast<std::streamoff>(64 + segment_detail::readU64(head + 32)));
            const std::string junk(64, '\x80');
            f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        }
        auto damaged = openSegmentStore(path, {});
        EXPECT_THROW(lookupAll(*damaged, a), StoreError) << damage;
        damaged.reset();
        std::filesystem::rename(segment + ".good", segment);
    }
}

} // namespace
} // namespace sonmark::index

namespace sonmark::index {
namespace {

// The decoder of a posting's two varints without a branch per byte gives
// what the byte-at-a-time decoder gives, or declines (long varints, fewer
// bytes left than the pair needs); it never reads a pair that runs past
// the end it is given.
TEST(SegmentPostings, PairDecoderAgreesWithTheByteDecoderOrDeclines)
{
    const uint64_t values[] = {0, 1, 127, 128, 16383, 16384, (1u << 21) - 1, 1u << 21, (1u << 28) - 1, 1u << 28,
                               UINT32_MAX, uint64_t{1} << 40};
    const auto put = [](std::vector<unsigned char> &out, uint64_t v) {
        for (; v >= 0x80; v >>= 7)
            out.push_back(static_cast<unsigned char>((v & 0x7F) | 0x80));
        out.push_back(static_cast<unsigned char>(v));
    };
    int fast = 0;
    for (const uint64_t a : values)
        for (const uint64_t b : values) {
            std::vector<unsigned char> bytes;
            put(bytes, a);
            put(bytes, b);
            const size_t pair = bytes.size();
            bytes.resize(pair + 16, 0xFF);  // what follows: more postings, or the directory
            for (size_t end = 0; end <= pair; ++end) {
                const unsigned char *p = bytes.data();
                uint64_t x = 0, y = 0;
                if (!segment_detail::varintPair(p, bytes.data() + end, x, y))
                    continue;
                ++fast;
                EXPECT_EQ(end, pair) << a << ", " << b << ": read past its end";
                EXPECT_EQ(x, a);
                EXPECT_EQ(y, b);
                EXPECT_EQ(p, bytes.data() + pair);
            }
        }
    EXPECT_EQ(fast, 81);  // both of at most 4 bytes: the first nine values
}

} // namespace
} // namespace sonmark::index
