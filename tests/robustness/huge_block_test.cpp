// One block of 2^31 - 1 samples, the largest count a host can pass, read from
// real memory: a 1 MiB stretch of samples mapped again and again. It must
// yield the distinct records that the same stream gives in ordinary blocks.
// It takes minutes, so it is not a ctest test: run it by hand (README).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <limits>

#include "stream_session.h"
#include "test_signals.h"

namespace sonmark_probe {
namespace {

constexpr int32_t kLargestCount = std::numeric_limits<int32_t>::max();
constexpr size_t kPatternBytes = size_t{1} << 20;  // 1024 hops: the stream repeats frame for frame

// Read-only samples: kPatternBytes of a test stream, mapped back to back.
class RepeatedSamples {
public:
    explicit RepeatedSamples(size_t bytes) : bytes_((bytes + kPatternBytes - 1) / kPatternBytes * kPatternBytes) {
        const std::vector<int16_t> pattern = lcgStream(kPatternBytes / 2);
        const int fd = memfd_create("samples", 0);
        if (fd < 0 || write(fd, pattern.data(), kPatternBytes) != static_cast<ssize_t>(kPatternBytes)) return;
        void* region = mmap(nullptr, bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (region == MAP_FAILED) return;
        base_ = static_cast<unsigned char*>(region);
        for (size_t at = 0; at < bytes_; at += kPatternBytes) {
            if (mmap(base_ + at, kPatternBytes, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
                munmap(base_, bytes_);
                base_ = nullptr;
                break;
            }
        }
        close(fd);
    }
    ~RepeatedSamples() {
        if (base_ != nullptr) munmap(base_, bytes_);
    }
    const int16_t* data() const { return reinterpret_cast<const int16_t*>(base_); }

private:
    size_t bytes_;
    unsigned char* base_ = nullptr;
};

TEST(HugeBlock, LargestCountGivesTheRecordsOfOrdinaryBlocks) {
    const RepeatedSamples samples(size_t{2} * kLargestCount);
    ASSERT_NE(samples.data(), nullptr);
    // The largest capacity, with a buffer that really is that large.
    void* buffer = mmap(nullptr, size_t{1} << 31, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(buffer, MAP_FAILED);
    auto* out = static_cast<unsigned char*>(buffer);

    Handle handle = makeHandle();
    int32_t bytes = kLargestCount;
    ComputeSonmarks(handle.get(), samples.data(), kLargestCount, out, &bytes);
    ASSERT_GE(bytes, 0);
    ASSERT_EQ(bytes % SONMARK_RECORD_BYTES, 0);
    std::vector<Record> whole;
    for (int32_t k = 0; k < bytes; k += SONMARK_RECORD_BYTES) {
        whole.push_back({SonmarkRecordFrame(out + k), SonmarkRecordHash(out + k)});
    }
    munmap(buffer, size_t{1} << 31);
    EXPECT_TRUE(std::is_sorted(whole.begin(), whole.end()));
    EXPECT_EQ(std::adjacent_find(whole.begin(), whole.end()), whole.end());
    EXPECT_FALSE(whole.empty());

    // Frames wrap at 65536 many times over: the call writes each (frame,
    // hash) once, as the union of ordinary blocks does.
    Handle blocks = makeHandle();
    const int32_t plan[] = {1 << 20};
    const std::vector<CallOutcome> calls =
        feedInBlocks(blocks.get(), std::span(samples.data(), static_cast<size_t>(kLargestCount)), plan);
    EXPECT_EQ(firstProblem(calls), "");
    EXPECT_EQ(distinctRecords(calls), whole) << describe(whole);
    std::printf("one call of %d samples wrote %zu records\n", kLargestCount, whole.size());
}

}  // namespace
}  // namespace sonmark_probe
