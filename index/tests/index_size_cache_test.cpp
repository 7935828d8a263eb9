// The index size kept between queries: the same value as the store's until
// it is too old or this process changed the index.
#include "index/index_size_cache.h"
#include "index/sqlite_store.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>

namespace sonmark::index {
namespace {

constexpr int kRate = 8000;
const std::vector<Landmark> kRecords = {{10, 0x1234}, {11, 0x5678}};

TEST(IndexSizeCache, KeepsTheSizeUntilTooOldOrInvalidated)
{
    testing::TempDir dir;
    const auto writer = openSqliteStore(dir.file("i.db"), {.createAtRate = kRate});
    const int64_t first = writer->addTrack({"a", "", "", 30, 1}, kRecords).id;
    // The service and the module query on connections of their own.
    const auto reader = openSqliteStore(dir.file("i.db"), {});

    IndexSizeCache keeps(std::chrono::hours(1));
    IndexSizeCache asksEachTime(std::chrono::seconds(0));
    EXPECT_EQ(keeps.seconds(*reader), 30);
    EXPECT_EQ(asksEachTime.seconds(*reader), 30);

    writer->addTrack({"b", "", "", 12.5, 2}, kRecords);  // by another process, say
    EXPECT_EQ(keeps.seconds(*reader), 30);               // seen once maxAge has passed
    EXPECT_EQ(asksEachTime.seconds(*reader), 42.5);
    keeps.invalidate();                                  // this process made the change
    EXPECT_EQ(keeps.seconds(*reader), 42.5);

    ASSERT_TRUE(writer->removeTrack(first));
    keeps.invalidate();
    EXPECT_EQ(keeps.seconds(*writer), 12.5);
    EXPECT_EQ(asksEachTime.seconds(*reader), 12.5);
}

} // namespace
} // namespace sonmark::index
