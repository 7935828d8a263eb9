#include "index/vote_windows.h"

#include <algorithm>
#include <cmath>

namespace sonmark::index {

std::vector<QueryWindow> queryWindows(uint32_t first, uint32_t last, int sampleRate, double windowSeconds)
{
    const uint64_t span = uint64_t{last} - first + 1;
    const auto most = static_cast<uint64_t>(std::max(1.0, std::floor(windowSeconds * sampleRate / kHopSamples)));
    const uint64_t count = (span + most - 1) / most;
    std::vector<QueryWindow> windows;
    windows.reserve(count);
    for (uint64_t k = 0; k < count; ++k)
        windows.push_back({static_cast<uint32_t>(first + span * k / count),
                           static_cast<uint32_t>(first + span * (k + 1) / count)});
    return windows;
}

void WindowRecords::select(std::span<const Landmark> records, std::span<const uint32_t> start, QueryWindow window)
{
    const size_t hashes = start.empty() ? 0 : start.size() - 1;
    from.resize(hashes);
    to.resize(hashes);
    const auto frameBefore = [](const Landmark &l, uint32_t frame) { return l.frame < frame; };
    for (size_t i = 0; i < hashes; ++i) {
        const auto begin = records.begin() + start[i], end = records.begin() + start[i + 1];
        const auto lo = std::lower_bound(begin, end, window.first, frameBefore);
        const auto hi = std::lower_bound(lo, end, window.end, frameBefore);
        from[i] = static_cast<uint32_t>(lo - records.begin());
        to[i] = static_cast<uint32_t>(hi - records.begin());
    }
}

} // namespace sonmark::index
