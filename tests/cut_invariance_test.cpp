// However a stream is cut into blocks, it yields the same distinct records
// as when fed in one block.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sonmark_host.h"
#include "test_signals.h"

namespace sonmark::testing {
namespace {

struct Stream {
    std::string name;
    std::vector<int16_t> samples;
};

std::vector<Stream> streams() {
    constexpr size_t kLength = 60000;  // a few hundred anchor frames per grid
    return {{"lcg", lcgStream(kLength)},
            {"music-like", musicLikeStream(kLength, 17)},
            {"near silence", nearSilenceStream(kLength, 23)}};
}

std::set<Record> distinct(const std::vector<Record>& records) { return {records.begin(), records.end()}; }

TEST(CutInvariance, EveryPlanGivesTheSameRecords) {
    for (const Stream& s : streams()) {
        Handle whole = makeHandle();
        const std::set<Record> expected =
            distinct(computeInBlocks(whole.get(), s.samples, {static_cast<int32_t>(s.samples.size())}));
        if (s.name != "near silence") {
            EXPECT_GT(expected.size(), 500u) << s.name;
        }
        for (const BlockPlan& plan : blockPlans(s.samples.size())) {
            Handle h = makeHandle();
            EXPECT_EQ(distinct(computeInBlocks(h.get(), s.samples, plan.sizes)), expected)
                << s.name << ", plan " << plan.name;
        }
    }
}

}  // namespace
}  // namespace sonmark::testing
