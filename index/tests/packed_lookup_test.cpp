// The two-step lookup over packed rows: its counts and postings are those of
// the rows decoded in full, of the hashes and tracks asked for, without the
// removed tracks; malformed rows are reported, never half read.
#include "index/packed_lookup.h"

#include "index/packed_postings.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

namespace sonmark::index {
namespace {

using Posting = std::tuple<uint32_t, int64_t, uint32_t>;  // hash, track, frame

// The span points into s and copies nothing, so the string must stay alive and unchanged for as
// long as the view is read.
std::span<const unsigned char> bytesOf(const std::string &s)
{
    return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

// Batches of different sizes, as a store holds them after some merges: each
// packed at its own shift, with common hashes in rows of their own.
struct Catalogue {
    std::vector<PackedRow> rows;
    // What the rows hold, unpacked and free of duplicates within a batch: the reference that
    // lookups are checked against.
    std::vector<Posting> postings;
};

Catalogue makeCatalogue()
{
    Catalogue c;
    // A fixed seed gives the same catalogue on every run, so a failure can be repeated.
    std::mt19937 random(7);
    int64_t track = 1;
    for (const auto &[size, shift] : {std::pair<size_t, int>{60000, 3}, {9000, 7}, {700, 10}}) {
        std::vector<PackedPosting> batch;
        // Every fifth posting takes one of the eight hashes 1000 to 1007: about 1500 each in the
        // batch of 60000, but only about 17 each in the batch of 700.
        for (size_t i = 0; i < size; ++i) {
            // Hashes bunched in a narrow range, some of them common.
            const uint32_t hash = i % 5 == 0 ? 1000 + static_cast<uint32_t>(random() % 8)
                                             : static_cast<uint32_t>(random() % 30000) * 97 % (kPackedHashMask + 1);
            batch.push_back({hash, static_cast<uint32_t>(random() % 5000), track + static_cast<int64_t>(random() % 40)});
        }
        // Batches share no track: they hold 1-40, 41-80 and 81-120.
        track += 40;
        // A store packs each record once.
        const auto key = [](const PackedPosting &p) { return std::tuple(p.hash, p.track, p.frame); };
        // std::unique drops only neighbours, so the sort must use the same key to bring equal
        // postings together.
        std::sort(batch.begin(), batch.end(), [&](const PackedPosting &a, const PackedPosting &b) { return key(a) < key(b); });
        batch.erase(std::unique(batch.begin(), batch.end(),
                                [&](const PackedPosting &a, const PackedPosting &b) { return key(a) == key(b); }),
                    batch.end());
        // Recorded after duplicates are gone; otherwise the expected counts would exceed what was
        // packed.
        for (const PackedPosting &p : batch)
            c.postings.emplace_back(p.hash, p.track, p.frame);
        std::vector<PackedRow> rows = packPostings(batch, shift);
        c.rows.insert(c.rows.end(), rows.begin(), rows.end());
    }
    return c;
}

// Turns runs back into plain postings. A run stores only its end and starts where the one before
// it ended: ends 3 and 5 mean postings 0-2 and 3-4. The multiset ignores order but still shows a
// posting returned twice.
std::multiset<Posting> fetched(std::span<const uint32_t> hashes, const PostingRuns &runs)
{
    std::multiset<Posting> out;
    size_t first = 0;
    for (const PostingRuns::Run &r : runs.runs) {
        for (size_t i = first; i < r.end; ++i)
            out.insert({hashes[r.hash], postingTrack(runs.postings[i]), postingFrame(runs.postings[i])});
        first = r.end;
    }
    return out;
}

TEST(PackedLookup, CountsAndPostingsAreThoseOfTheRowsDecodedInFull)
{
    const Catalogue c = makeCatalogue();
    std::vector<PackedRowView> views;
    for (const PackedRow &row : c.rows)
        views.push_back({row.bucket, bytesOf(row.entries)});
    // The common hashes, some rare ones, and some no batch holds.
    std::set<uint32_t> asked = {1000, 1003, 1007, 1, 2, kPackedHashMask};
    for (size_t i = 0; i < c.postings.size(); i += 97)
        asked.insert(std::get<0>(c.postings[i]));
    // The set leaves the hashes ascending and distinct, which the lower_bound below relies on.
    const std::vector<uint32_t> hashes(asked.begin(), asked.end());

    struct Case {
        const char *name;
        std::unordered_set<int64_t> removed;
        // Must be ascending, as the expected postings are chosen with binary_search.
        std::vector<int64_t> tracks;  // fetched for; empty: all
        bool everyOtherHash;
    };
    // The track lists reach into all three batches. In the last case 3 and 44 are both removed and
    // asked for, so only 4 and 45 may come back.
    const Case cases[] = {
        {"everything", {}, {}, false},
        {"some tracks", {}, {3, 41, 42, 85, 119}, false},
        {"every other hash of some tracks", {}, {2, 50, 81}, true},
        {"tracks removed", {3, 44, 90}, {}, false},
        {"tracks removed, some asked for", {3, 44, 90}, {3, 4, 44, 45}, true},
    };
    for (const Case &k : cases) {
        const auto lookup = packedLookup(hashes, views, k.removed, [](int32_t) {});
        std::vector<uint64_t> counts(hashes.size(), 0);
        std::multiset<Posting> expected;
        // Positions in hashes, not hash values; filled in ascending order for the binary_search
        // below.
        std::vector<uint32_t> which;
        for (uint32_t i = 0; i < hashes.size(); ++i)
            if (!k.everyOtherHash || i % 2 == 0)
                which.push_back(i);
        for (const Posting &p : c.postings) {
            const auto [hash, track, frame] = p;
            const auto at = std::lower_bound(hashes.begin(), hashes.end(), hash);
            if (at == hashes.end() || *at != hash || k.removed.count(track))
                continue;
            const auto i = static_cast<uint32_t>(at - hashes.begin());
            // Counts cover every asked hash and leave out only removed tracks; the choice of
            // hashes and tracks narrows the fetch alone.
            ++counts[i];
            if (std::binary_search(which.begin(), which.end(), i) &&
                (k.tracks.empty() || std::binary_search(k.tracks.begin(), k.tracks.end(), track)))
                expected.insert(p);
        }
        const std::span<const uint64_t> got = lookup->counts();
        EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.end()), counts) << k.name;
        PostingRuns runs;
        lookup->fetch(which, k.tracks, runs);
        EXPECT_EQ(fetched(hashes, runs), expected) << k.name;
        // Two empty sets would compare equal, so each case must expect something.
        EXPECT_FALSE(expected.empty()) << k.name;
    }
}

TEST(PackedLookup, MalformedRowsAreReported)
{
    std::vector<PackedPosting> common;
    for (uint32_t i = 0; i < kSoloPostings + 4; ++i)
        common.push_back({500, i * 3, 1 + i % 5});
    common.push_back({501, 9, 2});
    const std::vector<PackedRow> rows = packPostings(common, 4);
    // One row for the common hash 500 and one for 501, so the loop damages each in turn.
    ASSERT_EQ(rows.size(), 2u);
    const std::vector<uint32_t> hashes = {500, 501};
    for (const PackedRow &row : rows) {
        // Cut inside a varint, and a row that ends with half an entry.
        for (const std::string &bad : {row.entries + "\x80", row.entries + "\x05"}) {
            std::vector<PackedRowView> views;
            // Only the row under test is swapped for its damaged copy. Both branches are const
            // std::string lvalues, so no temporary is made that the view would outlive.
            for (const PackedRow &other : rows)
                views.push_back({other.bucket, bytesOf(&other == &row ? bad : other.entries)});
            int32_t reported = -1;
            // Notes the bucket before throwing, so it can still be checked once the exception has
            // ended the lookup.
            const auto report = [&](int32_t bucket) {
                reported = bucket;
                throw StoreError("malformed");
            };
            // Both steps are inside, so the test accepts the error from either the counting or the
            // fetch.
            EXPECT_THROW(
                {
                    const auto lookup = packedLookup(hashes, views, {}, report);
                    PostingRuns runs;
                    lookup->fetch(std::vector<uint32_t>{0, 1}, {}, runs);
                },
                StoreError);
            EXPECT_EQ(reported, row.bucket);
        }
    }
}

} // namespace
} // namespace sonmark::index
