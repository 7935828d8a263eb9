// The C interface as a host sees it: reference output, the byte count,
// bad calls, stream restarts and frame wrap-around.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <vector>

#include "sonmark.h"
#include "sonmark_host.h"
#include "test_signals.h"

namespace sonmark::testing {
namespace {

// The uint64_t seed makes the sum run in 64 bits. The total does not depend on the order of the
// records, but a record listed twice counts twice, so lists joined from several calls are made
// distinct before they are summed.
uint64_t hashSum(const std::vector<Record>& records) {
    return std::accumulate(records.begin(), records.end(), uint64_t{0},
                           [](uint64_t s, const Record& r) { return s + r.hash; });
}

// The first three calls bring 3000 + 7000 + 5000 = 15000 samples, too few for a record, so they
// report 0 bytes. The fourth brings the total to 24000 and delivers 846 bytes, which is 141
// records of 6 bytes.
TEST(ReferenceStream, FourCalls) {
    const std::vector<int16_t> stream = lcgStream(24000);
    Handle h = makeHandle();
    const int32_t blocks[] = {3000, 7000, 5000, 9000};
    const int32_t expectedBytes[] = {0, 0, 0, 846};
    std::vector<Record> last;
    size_t offset = 0;
    for (int i = 0; i < 4; ++i) {
        int32_t bytes = 0;
        last = compute(h.get(), stream.data() + offset, blocks[i], 60000, &bytes);
        EXPECT_EQ(bytes, expectedBytes[i]) << "call " << i;
        offset += blocks[i];
    }
    // Stops the test on a wrong size, because the lines below use front(), begin() + 4 and end() -
    // 3, which are undefined on a list that is too short.
    ASSERT_EQ(last.size(), 141u);
    EXPECT_EQ(last.front().frame, 0);
    EXPECT_EQ(last.back().frame, 13);
    const std::vector<Record> head(last.begin(), last.begin() + 4);
    EXPECT_EQ(head, (std::vector<Record>{{0, 306728}, {0, 306735}, {0, 314888}, {0, 314901}}));
    const std::vector<Record> tail(last.end() - 3, last.end());
    EXPECT_EQ(tail, (std::vector<Record>{{13, 917521}, {13, 4023522}, {13, 4023532}}));
    // The sum covers the 134 records between head and tail that are not spelled out.
    EXPECT_EQ(hashSum(last), 299144885u);
}

// The cut {17000, 7000} gives 142 records because one record comes out of both calls. Putting them
// in a set drops the repeat, so each cut must end at the 141 records and the hash sum of the
// four-call test.
TEST(ReferenceStream, OtherCuts) {
    const std::vector<int16_t> stream = lcgStream(24000);
    struct Cut { std::vector<int32_t> blocks; size_t records; };
    const Cut cuts[] = {{{24000}, 141}, {{17000, 7000}, 142}, {{20000, 4000}, 142}};
    for (const Cut& cut : cuts) {
        Handle h = makeHandle();
        std::vector<Record> all;
        size_t offset = 0;
        for (int32_t size : cut.blocks) {
            const auto records = compute(h.get(), stream.data() + offset, size, 60000);
            all.insert(all.end(), records.begin(), records.end());
            offset += size;
        }
        EXPECT_EQ(all.size(), cut.records);
        const std::set<Record> distinct(all.begin(), all.end());
        EXPECT_EQ(distinct.size(), 141u);
        EXPECT_EQ(hashSum(std::vector<Record>(distinct.begin(), distinct.end())), 299144885u);
    }
}

// Only whole 6-byte records are written: a capacity of 5 gives 0 bytes, 7 gives 6 and 20 gives 18.
// From 846 up, the 141 records of the stream are the limit.
TEST(ByteCount, CapacityDecidesHowManyRecordsAreWritten) {
    const std::vector<int16_t> stream = lcgStream(24000);
    // The first 17000 samples complete a few records; find how many first.
    Handle probe = makeHandle();
    const auto all = compute(probe.get(), stream.data(), 24000, 60000);
    ASSERT_GT(all.size(), 3u);
    struct Case { int32_t capacity; int32_t bytes; };
    for (const Case c : {Case{1, 0}, {5, 0}, {6, 6}, {7, 6}, {18, 18}, {20, 18}, {846, 846}, {60000, 846}}) {
        Handle h = makeHandle();
        int32_t bytes = -1;
        const auto records = compute(h.get(), stream.data(), 24000, c.capacity, &bytes);
        EXPECT_EQ(bytes, c.bytes) << "capacity " << c.capacity;
        // The lowest records come first.
        EXPECT_TRUE(std::equal(records.begin(), records.end(), all.begin())) << c.capacity;
    }
}

// Records are stored in wider pieces where another record follows; no byte
// past the last record written may change, whatever the capacity.
TEST(ByteCount, NothingIsWrittenPastTheRecords) {
    const std::vector<int16_t> stream = lcgStream(24000);
    for (const int32_t capacity : {6, 7, 12, 13, 18, 840, 845, 846, 847, 852, 60000}) {
        Handle h = makeHandle();
        // Eight marker bytes follow the stated capacity, so a store that runs a little past it
        // shows up in the check below instead of landing outside the vector.
        std::vector<uint8_t> out(static_cast<size_t>(capacity) + 8, 0xAB);
        int32_t bytes = capacity;
        ComputeSonmarks(h.get(), stream.data(), 24000, out.data(), &bytes);
        // Rounds down to whole records, then caps at the full output: 13 gives 12, 845 gives 840
        // and 847 gives 846. This is an assertion because bytes is used as an offset into out just
        // below.
        ASSERT_EQ(bytes, std::min(capacity / 6 * 6, 846)) << "capacity " << capacity;
        EXPECT_TRUE(std::all_of(out.begin() + bytes, out.end(), [](uint8_t b) { return b == 0xAB; }))
            << "capacity " << capacity;
    }
}

TEST(ByteCount, NonPositiveCapacityDoesNothing) {
    const std::vector<int16_t> stream = lcgStream(24000);
    Handle ref = makeHandle();
    const auto expected = compute(ref.get(), stream.data(), 24000, 60000);
    for (int32_t capacity : {0, -1, -60000}) {
        Handle h = makeHandle();
        int32_t bytes = capacity;
        std::vector<uint8_t> out(16, 0xAB);
        ComputeSonmarks(h.get(), stream.data(), 24000, out.data(), &bytes);
        // Unlike the calls in BadCalls, which set the count to 0, this one must leave the count as
        // it was, negative values included.
        EXPECT_EQ(bytes, capacity);
        EXPECT_EQ(out[0], 0xAB);
        // The block was not consumed and the first-block offset still applies.
        EXPECT_EQ(compute(h.get(), stream.data(), 24000, 60000), expected);
    }
}

// 16895 samples are one short of the first output. The single sample of the second call completes
// it, and all its records belong to frame 0.
TEST(ByteCount, NoRecordBeforeEnoughSamples) {
    const std::vector<int16_t> stream = musicLikeStream(40000, 4);
    Handle h = makeHandle();
    int32_t bytes = -1;
    EXPECT_TRUE(compute(h.get(), stream.data(), 16895, 1 << 20, &bytes).empty());
    EXPECT_EQ(bytes, 0);
    const auto records = compute(h.get(), stream.data() + 16895, 1, 1 << 20);
    ASSERT_FALSE(records.empty());
    for (const Record& r : records) EXPECT_EQ(r.frame, 0);
}

TEST(BadCalls, ReadNothingAndChangeNothing) {
    const std::vector<int16_t> stream = lcgStream(24000);
    // The reference is cut at 5000, where each case below makes its bad call, so the results can
    // be compared as plain lists, without sorting or removing repeats.
    Handle ref = makeHandle();
    const auto expected = computeInBlocks(ref.get(), stream, {5000, 19000});

    std::vector<uint8_t> out(60000);
    struct Case { const char* name; bool nullHandle; const int16_t* samples; int32_t count; bool nullOutput; };
    const Case cases[] = {
        {"negative count", false, stream.data(), -1, false},
        {"most negative count", false, stream.data(), INT32_MIN, false},
        {"null samples", false, nullptr, 100, false},
        {"null output", false, stream.data(), 100, true},
        {"null handle", true, stream.data(), 100, false},
    };
    for (const Case& c : cases) {
        Handle h = makeHandle();
        auto first = compute(h.get(), stream.data(), 5000, 60000);
        // Starts as a valid capacity, so the 0 expected below must have been written by the call.
        int32_t bytes = 60000;
        ComputeSonmarks(c.nullHandle ? nullptr : h.get(), c.samples, c.count,
                        c.nullOutput ? nullptr : out.data(), &bytes);
        EXPECT_EQ(bytes, 0) << c.name;
        // The stream goes on as if the bad call had not been made.
        auto rest = compute(h.get(), stream.data() + 5000, 19000, 60000);
        first.insert(first.end(), rest.begin(), rest.end());
        EXPECT_EQ(first, expected) << c.name;
    }
    ComputeSonmarks(makeHandle().get(), stream.data(), 100, out.data(), nullptr);  // must not crash
    InitSonmarker(nullptr);
    DestroySonmarker(nullptr);
}

// With a count of 0 no samples are due, so a null pointer is allowed. The byte count goes from
// 600, the capacity, to 0, the bytes written.
TEST(BadCalls, NullSamplesWithZeroCountIsAnEmptyBlock) {
    Handle h = makeHandle();
    int32_t bytes = 600;
    std::vector<uint8_t> out(600);
    ComputeSonmarks(h.get(), nullptr, 0, out.data(), &bytes);
    EXPECT_EQ(bytes, 0);
}

TEST(Streams, InitStartsAFreshStream) {
    const std::vector<int16_t> a = musicLikeStream(50000, 8);
    const std::vector<int16_t> b = lcgStream(40000);
    Handle fresh = makeHandle();
    const auto expected = computeInBlocks(fresh.get(), b, {4096, 35904});
    // Restart at several points of a first stream, including mid-frame.
    for (int32_t played : {0, 100, 2047, 17000, 50000}) {
        Handle h = makeHandle();
        computeInBlocks(h.get(), a, {played});
        // Must drop what the first stream left in the handle, such as carried samples and the
        // frame count, or the records of b would differ from those of a new handle.
        InitSonmarker(h.get());
        EXPECT_EQ(computeInBlocks(h.get(), b, {4096, 35904}), expected) << played;
    }
}

TEST(Streams, DuplicatesAcrossCallsAreWrittenByEachCall) {
    // The reference stream cut at 17000 has one record that both grids find,
    // arriving in different calls.
    const std::vector<int16_t> stream = lcgStream(24000);
    Handle h = makeHandle();
    const auto first = compute(h.get(), stream.data(), 17000, 60000);
    const auto second = compute(h.get(), stream.data() + 17000, 7000, 60000);
    std::vector<Record> common;
    std::set_intersection(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(common));
    EXPECT_EQ(common.size(), 1u);
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
    // Equal records are neighbours in a sorted list, so finding no equal pair shows that the call
    // repeated no record.
    EXPECT_EQ(std::adjacent_find(first.begin(), first.end()), first.end());
}

// 65536 frames at 2048 per call take 32 calls, so the limit of 40 leaves room for the wrap and the
// one call after it. The loop ends once that call is checked.
TEST(Streams, FramesWrapAtSixteenBits) {
    // Blocks of 1 Mi samples (2048 frames) until a call crosses frame 65535:
    // its records come out low frames first.
    const std::vector<int16_t> pattern = musicLikeStream(1 << 20, 21);
    Handle h = makeHandle();
    bool sawWrapCall = false;
    int callsAfterWrap = 0;
    for (int call = 0; call < 40 && callsAfterWrap < 1; ++call) {
        const auto records = compute(h.get(), pattern.data(), static_cast<int32_t>(pattern.size()), 16 << 20);
        ASSERT_TRUE(std::is_sorted(records.begin(), records.end()));
        if (sawWrapCall) {
            // Numbering went on from 0.
            ASSERT_FALSE(records.empty());
            // The wrap call and this one together span 4096 frames, so numbers that restarted at 0
            // stay below 5000.
            EXPECT_LT(records.back().frame, 5000);
            ++callsAfterWrap;
        } else if (!records.empty() && records.front().frame < 1000 && records.back().frame > 64000) {
            sawWrapCall = true;
        }
    }
    EXPECT_TRUE(sawWrapCall);
    EXPECT_EQ(callsAfterWrap, 1);
}

}  // namespace
}  // namespace sonmark::testing
