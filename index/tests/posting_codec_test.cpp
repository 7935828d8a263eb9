/*
 * Tests the byte encoding of a posting list, in which entries are ordered by track and then by
 * key. Lists are built with appendPostings, which takes the last track already in the bytes (0 for
 * an empty list) and returns the new last one. Decoding must give the entries back, and malformed
 * bytes must yield no result.
 */
#include "index/posting_codec.h"

#include <gtest/gtest.h>

namespace sonmark::index {
namespace {

// The span borrows the string's bytes, so the string must outlive it and stay unmodified.
std::span<const unsigned char> bytesOf(const std::string &s)
{
    return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

TEST(PostingCodec, RoundTripsTablesOfEntries)
{
    // Covers no entries (last track 0), repeated tracks, a zero key, and tracks and keys beyond 32
    // bits.
    const std::vector<std::vector<PostingEntry>> cases = {
        {},
        {{1, 0}},
        {{1, 5}, {1, 6}, {1, 1u << 30}},
        {{3, 70}, {4, 2}, {4, 9}, {900, 0}, {1ll << 40, ~0ull >> 1}},
    };
    for (const auto &entries : cases) {
        std::string data;
        appendPostings(data, 0, entries);
        EXPECT_EQ(decodePostings(bytesOf(data)), entries);
        EXPECT_EQ(lastTrackOf(bytesOf(data)), entries.empty() ? 0 : entries.back().track);
    }
}

TEST(PostingCodec, AppendingALaterTrackEqualsEncodingAllAtOnce)
{
    const std::vector<PostingEntry> first = {{2, 10}, {2, 11}, {5, 3}};
    const std::vector<PostingEntry> second = {{7, 1}, {7, 400}};
    std::string appended;
    const int64_t last = appendPostings(appended, 0, first);
    appendPostings(appended, last, second);

    std::vector<PostingEntry> all = first;
    all.insert(all.end(), second.begin(), second.end());
    std::string whole;
    appendPostings(whole, 0, all);
    EXPECT_EQ(appended, whole);
}

TEST(PostingCodec, SmallKeysTakeFewBytes)
{
    // One entry of a track with a frame below 2^15: two varints, 1 + 3 bytes.
    std::string data;
    // Three varint bytes carry 21 bits, so this key must stay below 2^21.
    appendPostings(data, 0, std::vector<PostingEntry>{{1, entryKey(20000, 0x3F)}});
    EXPECT_EQ(data.size(), 4u);
}

TEST(PostingCodec, RejectsMalformedBytes)
{
    // Lengths are explicit because a literal starting with \x00 would otherwise make an empty
    // string.
    const std::vector<std::string> bad = {
        std::string("\x80", 1),          // varint cut short
        std::string("\x01", 1),          // track without key
        std::string("\x00\x01", 2),      // first entry without a track
        std::string(11, '\xFF'),         // varint longer than 64 bits
    };
    for (const std::string &b : bad) {
        EXPECT_FALSE(decodePostings(bytesOf(b))) << "bytes of length " << b.size();
        EXPECT_FALSE(lastTrackOf(bytesOf(b)));
    }
}

} // namespace
} // namespace sonmark::index
