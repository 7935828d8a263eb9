#include "index/landmark_stream.h"

#include "index/landmark_collector.h"
#include "sonmark.h"

#include <algorithm>
#include <new>

namespace sonmark::index {
namespace {

constexpr int32_t kBlockSamples = 1 << 14;

uint64_t completedFrames(uint64_t samples)
{
    return samples < 2048 ? 0 : (samples - 2048) / kHopSamples + 1;
}

bool byFrameThenHash(const Landmark &a, const Landmark &b)
{
    return a.frame != b.frame ? a.frame < b.frame : a.hash < b.hash;
}

} // namespace

LandmarkStream::LandmarkStream() : handle_(CreateSonmarker()), buffer_(SONMARK_OUTPUT_BYTES(kBlockSamples))
{
    if (!handle_)
        throw std::bad_alloc();
}

LandmarkStream::~LandmarkStream() { DestroySonmarker(handle_); }

void LandmarkStream::feed(std::span<const int16_t> samples, std::vector<Landmark> &out)
{
    std::vector<Landmark> fresh;
    while (!samples.empty()) {
        const auto n = static_cast<int32_t>(std::min<size_t>(samples.size(), kBlockSamples));
        int32_t bytes = static_cast<int32_t>(buffer_.size());
        ComputeSonmarks(handle_, samples.data(), n, buffer_.data(), &bytes);
        samples_ += static_cast<uint64_t>(n);
        samples = samples.subspan(static_cast<size_t>(n));
        const uint64_t completed = completedFrames(samples_);
        for (int32_t k = 0; k < bytes; k += SONMARK_RECORD_BYTES) {
            const unsigned char *p = buffer_.data() + k;
            fresh.push_back({unwrapFrame(completed, SonmarkRecordFrame(p)), SonmarkRecordHash(p)});
        }
    }
    std::sort(fresh.begin(), fresh.end(), byFrameThenHash);
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    // The second grid lags the first by less than one call's worth of
    // frames, so a repeat can only be of a record of the last few frames.
    const uint32_t keepFrom = fresh.empty() ? 0 : (fresh.front().frame > 64 ? fresh.front().frame - 64 : 0);
    for (const Landmark &l : fresh)
        if (!std::binary_search(recent_.begin(), recent_.end(), l, byFrameThenHash))
            out.push_back(l);
    std::erase_if(recent_, [&](const Landmark &l) { return l.frame < keepFrom; });
    recent_.insert(recent_.end(), fresh.begin(), fresh.end());
    std::sort(recent_.begin(), recent_.end(), byFrameThenHash);
    recent_.erase(std::unique(recent_.begin(), recent_.end()), recent_.end());
}

} // namespace sonmark::index
