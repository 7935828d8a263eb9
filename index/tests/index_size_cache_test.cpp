// The index size kept between queries: the same value as the store's until
// it is too old or this process changed the index.
#include "index/index_size_cache.h"
#include "index/sqlite_store.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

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

// A store whose stats() waits until released, to hold a refresh in flight.
class HeldStats final : public FingerprintStore {
public:
    explicit HeldStats(FingerprintStore &inner) : inner_(inner) {}
    std::promise<void> entered, release;
    IndexSettings settings() const override { return inner_.settings(); }
    AddResult addTrack(const TrackMeta &meta, std::span<const Landmark> l) override { return inner_.addTrack(meta, l); }
    std::optional<int64_t> findContent(uint64_t h) override { return inner_.findContent(h); }
    std::vector<TrackInfo> tracks() override { return inner_.tracks(); }
    std::optional<TrackInfo> track(int64_t id) override { return inner_.track(id); }
    bool removeTrack(int64_t id) override { return inner_.removeTrack(id); }
    StoreStats stats() override
    {
        entered.set_value();
        release.get_future().wait();
        return inner_.stats();
    }
    void lookup(std::span<const uint32_t> hashes, const PostingSink &sink) override { inner_.lookup(hashes, sink); }

private:
    FingerprintStore &inner_;
};

TEST(IndexSizeCache, OthersKeepTheOldValueWhileOneRefreshes)
{
    testing::TempDir dir;
    const auto writer = openSqliteStore(dir.file("i.db"), {.createAtRate = kRate});
    writer->addTrack({"a", "", "", 30, 1}, kRecords);
    const auto reader = openSqliteStore(dir.file("i.db"), {});
    IndexSizeCache cache(std::chrono::milliseconds(1));
    EXPECT_EQ(cache.seconds(*reader), 30);
    writer->addTrack({"b", "", "", 12.5, 2}, kRecords);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    HeldStats held(*reader);
    auto refresher = std::async(std::launch::async, [&] { return cache.seconds(held); });
    held.entered.get_future().wait();
    // The refresh is in flight and the value too old: not asked again (the
    // reader would answer 42.5), the old value at once.
    EXPECT_EQ(cache.seconds(*reader), 30);
    held.release.set_value();
    EXPECT_EQ(refresher.get(), 42.5);

    // Invalidated: the value kept is not used even while a refresh runs.
    HeldStats again(*reader);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto second = std::async(std::launch::async, [&] { return cache.seconds(again); });
    again.entered.get_future().wait();
    cache.invalidate();
    writer->addTrack({"c", "", "", 7.5, 3}, kRecords);
    EXPECT_EQ(cache.seconds(*reader), 50);
    again.release.set_value();
    EXPECT_EQ(second.get(), 50);
}

} // namespace
} // namespace sonmark::index
