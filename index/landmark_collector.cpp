#include "index/landmark_collector.h"

#include "sonmark.h"

#include <algorithm>
#include <new>

namespace sonmark::index {
namespace {

// Feeding in bounded blocks keeps the output buffer small.
constexpr int32_t kBlockSamples = 1 << 14;

// Frames that extractor 0 has completed after `samples` samples.
uint64_t completedFrames(uint64_t samples)
{
    return samples < 2048 ? 0 : (samples - 2048) / kHopSamples + 1;
}

} // namespace

LandmarkCollector::LandmarkCollector()
    : handle_(CreateSonmarker()), buffer_(SONMARK_OUTPUT_BYTES(kBlockSamples))
{
    if (!handle_)
        throw std::bad_alloc();
}

LandmarkCollector::~LandmarkCollector() { DestroySonmarker(handle_); }

void LandmarkCollector::reset()
{
    InitSonmarker(handle_);
    samples_ = 0;
    records_.clear();
}

void LandmarkCollector::feed(std::span<const int16_t> samples)
{
    while (!samples.empty()) {
        const auto n = static_cast<int32_t>(std::min<size_t>(samples.size(), kBlockSamples));
        int32_t bytes = static_cast<int32_t>(buffer_.size());
        ComputeSonmarks(handle_, samples.data(), n, buffer_.data(), &bytes);
        samples_ += static_cast<uint64_t>(n);
        samples = samples.subspan(static_cast<size_t>(n));
        const uint64_t completed = completedFrames(samples_);
        for (int32_t k = 0; k < bytes; k += SONMARK_RECORD_BYTES) {
            const unsigned char *p = buffer_.data() + k;
            records_.push_back({unwrapFrame(completed, SonmarkRecordFrame(p)), SonmarkRecordHash(p)});
        }
    }
}

std::vector<Landmark> LandmarkCollector::landmarks() const
{
    // The two frame grids may report the same record in different calls.
    std::vector<Landmark> out = records_;
    std::sort(out.begin(), out.end(), [](const Landmark &a, const Landmark &b) {
        return a.frame != b.frame ? a.frame < b.frame : a.hash < b.hash;
    });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<Landmark> collectLandmarks(std::span<const int16_t> samples)
{
    LandmarkCollector collector;
    collector.feed(samples);
    return collector.landmarks();
}

} // namespace sonmark::index
