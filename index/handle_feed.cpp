/*
 * Cuts a sample stream into blocks for one library handle and turns the bytes written for each
 * block into landmarks. samples_ runs alongside the handle's own state, because unwrapping a
 * 16-bit frame needs the stream's position; restart() therefore resets both together.
 */
#include "index/handle_feed.h"

#include "sonmark.h"

#include <algorithm>
#include <new>

namespace sonmark::index {
namespace {

// Feeding in bounded blocks keeps the output buffer small.
constexpr int32_t kBlockSamples = 1 << 14;

// Frames that the first grid has completed after `samples` samples.
uint64_t completedFrames(uint64_t samples)
{
    // The first frame needs 2048 samples and each further one kHopSamples more, so 2048 + 3 *
    // kHopSamples samples give 4. The test keeps the unsigned subtraction from wrapping.
    return samples < 2048 ? 0 : (samples - 2048) / kHopSamples + 1;
}

} // namespace

HandleFeed::HandleFeed() : handle_(CreateSonmarker()), buffer_(SONMARK_OUTPUT_BYTES(kBlockSamples))
{
    if (!handle_)
        throw std::bad_alloc();
}

HandleFeed::~HandleFeed() { DestroySonmarker(handle_); }

void HandleFeed::restart()
{
    InitSonmarker(handle_);
    samples_ = 0;
}

void HandleFeed::feed(std::span<const int16_t> samples, std::vector<Landmark> &out)
{
    while (!samples.empty()) {
        const auto n = static_cast<int32_t>(std::min<size_t>(samples.size(), kBlockSamples));
        // Holds the buffer's capacity going in and the number of bytes written coming out, so it
        // is set afresh for each block.
        int32_t bytes = static_cast<int32_t>(buffer_.size());
        ComputeSonmarks(handle_, samples.data(), n, buffer_.data(), &bytes);
        samples_ += static_cast<uint64_t>(n);
        samples = samples.subspan(static_cast<size_t>(n));
        // Counted after the block is added: unwrapFrame() needs a count that no record's frame
        // exceeds, and these records may belong to frames the block itself completed.
        const uint64_t completed = completedFrames(samples_);
        for (int32_t k = 0; k < bytes; k += SONMARK_RECORD_BYTES) {
            const unsigned char *p = buffer_.data() + k;
            out.push_back({unwrapFrame(completed, SonmarkRecordFrame(p)), SonmarkRecordHash(p)});
        }
    }
}

} // namespace sonmark::index
