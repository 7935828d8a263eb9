// Postings packed into server rows: every posting comes back from its row,
// and a hash with many postings has a row of its own.
#include "index/packed_postings.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

namespace sonmark::index {
namespace {

TEST(PackedPostings, EveryPostingComesBackAndCommonHashesHaveRowsOfTheirOwn)
{
    // Rare hashes spread over the space (the top one included), one common
    // hash beside them, and one just below the count that makes a row of
    // its own; several tracks each.
    std::vector<PackedPosting> postings;
    for (uint32_t h = 0; h < 4000; ++h) {
        const uint32_t hash = h * 1048u % (kPackedHashMask + 1);
        postings.push_back({hash, h % 977, 1 + h % 3});
    }
    postings.push_back({kPackedHashMask, 5, 7});
    constexpr uint32_t kCommon = 1048u * 10, kAlmost = 1048u * 20;
    for (uint32_t i = 0; i < kSoloPostings + 3; ++i)
        postings.push_back({kCommon, 1000 + i * 7, 2 + i % 4});
    for (uint32_t i = 0; i + 2 < kSoloPostings; ++i)  // and one from the rare ones
        postings.push_back({kAlmost, 2000 + i, 9});
    std::set<std::tuple<uint32_t, int64_t, uint32_t>> expected;
    for (const PackedPosting &p : postings)
        expected.insert({p.hash, p.track, p.frame});

    for (const int shift : {0, 1, 6, kLargestShift}) {
        std::vector<PackedPosting> copy = postings;
        const std::vector<PackedRow> rows = packPostings(copy, shift);
        std::set<std::tuple<uint32_t, int64_t, uint32_t>> found;
        std::map<int32_t, std::set<uint32_t>> hashesOfRow;
        std::set<int32_t> buckets;
        for (const PackedRow &row : rows) {
            EXPECT_TRUE(buckets.insert(row.bucket).second) << "bucket " << row.bucket << " twice, shift " << shift;
            const auto *bytes = reinterpret_cast<const unsigned char *>(row.entries.data());
            EXPECT_TRUE(forEachPackedPosting(row.bucket, {bytes, row.entries.size()},
                                             [&](uint32_t hash, int64_t track, uint32_t frame) {
                                                 found.insert({hash, track, frame});
                                                 hashesOfRow[row.bucket].insert(hash);
                                             }));
        }
        EXPECT_EQ(found, expected) << "shift " << shift;
        // The common hash alone in its row of shift 0; the other one in
        // its batch's bucket (the same row when the batch's shift is 0).
        const int32_t solo = packedBucket(kCommon, 0);
        ASSERT_TRUE(hashesOfRow.count(solo)) << "shift " << shift;
        EXPECT_EQ(hashesOfRow[solo], std::set<uint32_t>{kCommon}) << "shift " << shift;
        EXPECT_TRUE(hashesOfRow[packedBucket(kAlmost, shift)].count(kAlmost)) << "shift " << shift;
    }
}

} // namespace
} // namespace sonmark::index
