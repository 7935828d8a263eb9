#include "index/landmark_stream.h"

#include <algorithm>

namespace sonmark::index {
namespace {

bool byFrameThenHash(const Landmark &a, const Landmark &b)
{
    return a.frame != b.frame ? a.frame < b.frame : a.hash < b.hash;
}

} // namespace

void LandmarkStream::feed(std::span<const int16_t> samples, std::vector<Landmark> &out)
{
    std::vector<Landmark> fresh;
    feed_.feed(samples, fresh);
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
