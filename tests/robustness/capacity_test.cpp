// Output capacities from none to plenty: a positive capacity consumes the
// block and writes the lowest records that fit; later calls lose nothing.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <limits>

#include "stream_session.h"
#include "test_signals.h"

namespace sonmark_probe {
namespace {

struct CapacityCase {
    int32_t capacity;
    size_t expectedRecords;  // of the 141 that the call completes
};
// gtest's default dump of the raw bytes would read the padding.
void PrintTo(const CapacityCase& c, std::ostream* os) { *os << "capacity " << c.capacity; }

// The fourth block of this plan completes 141 records.
const int32_t kPlan[] = {3000, 7000, 5000, 9000, 4096, 4096, 4096, 4096};
constexpr size_t kProbedCall = 3;

const CapacityCase kCases[] = {
    {1, 0},   {5, 0},     {6, 1},     {7, 1},     {11, 1},    {12, 2},
    {13, 2},  {600, 100}, {845, 140}, {846, 141}, {847, 141}, {static_cast<int32_t>(SONMARK_OUTPUT_BYTES(9000)), 141},
};

class CapacityTest : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(CapacityTest, WritesTheLowestRecordsAndLosesNothingLater) {
    const CapacityCase& c = GetParam();
    const std::vector<int16_t> stream = lcgStream(24000 + 4 * 4096);
    Handle reference = makeHandle();
    const std::vector<CallOutcome> all = feedInBlocks(reference.get(), stream, kPlan);
    ASSERT_EQ(all[kProbedCall].records.size(), 141u);

    Handle handle = makeHandle();
    std::vector<CallOutcome> calls;
    size_t at = 0;
    for (size_t b = 0; b < std::size(kPlan); ++b) {
        const int32_t capacity = b == kProbedCall ? c.capacity : fullCapacity(kPlan[b]);
        calls.push_back(checkedCompute(handle.get(), stream.data() + at, kPlan[b], capacity));
        at += static_cast<size_t>(kPlan[b]);
    }
    EXPECT_EQ(firstProblem(calls), "");
    const std::vector<Record>& probed = calls[kProbedCall].records;
    EXPECT_EQ(calls[kProbedCall].bytes, static_cast<int32_t>(6 * c.expectedRecords));
    ASSERT_EQ(probed.size(), c.expectedRecords);
    EXPECT_TRUE(std::equal(probed.begin(), probed.end(), all[kProbedCall].records.begin()));
    for (size_t b = 0; b < calls.size(); ++b) {
        if (b != kProbedCall) {
            EXPECT_EQ(calls[b].records, all[b].records) << "call " << b;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CapacityTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "capacity_" + std::to_string(info.param.capacity); });

// The largest capacity a host can state, with a buffer that really is that
// large (reserved, never touched beyond what the call writes).
TEST(LargestCapacity, WritesEverythingAndNothingMore) {
    constexpr int32_t kLargest = std::numeric_limits<int32_t>::max();
    void* buffer = mmap(nullptr, size_t{1} << 31, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(buffer, MAP_FAILED);
    auto* out = static_cast<unsigned char*>(buffer);
    std::memset(out, 0xA5, 4096);

    const std::vector<int16_t> stream = lcgStream(24000);
    Handle reference = makeHandle();
    const std::vector<CallOutcome> expected = feedInBlocks(reference.get(), stream, kPlan);

    Handle handle = makeHandle();
    int32_t bytes = 0;
    for (size_t b = 0, at = 0; b <= kProbedCall; at += static_cast<size_t>(kPlan[b]), ++b) {
        bytes = kLargest;
        ComputeSonmarks(handle.get(), stream.data() + at, kPlan[b], out, &bytes);
        ASSERT_EQ(bytes, b == kProbedCall ? 846 : 0) << "call " << b;
    }
    for (int32_t k = 0; k < bytes; k += SONMARK_RECORD_BYTES) {
        const Record r{SonmarkRecordFrame(out + k), SonmarkRecordHash(out + k)};
        EXPECT_EQ(r, expected[kProbedCall].records[static_cast<size_t>(k / SONMARK_RECORD_BYTES)]);
    }
    EXPECT_EQ(out[846], 0xA5);
    munmap(buffer, size_t{1} << 31);
}

}  // namespace
}  // namespace sonmark_probe
