/*
 * Cuts a query's time span into consecutive windows of roughly equal vote weight, then finds each
 * hash's records inside one window by binary search. The windows run without gaps from the first
 * record's frame to just past the last. As both steps treat a window's end as exclusive, a record
 * on a cut belongs to the later window only.
 */
#include "index/vote_windows.h"

#include <algorithm>
#include <cmath>

namespace sonmark::index {

std::vector<QueryWindow> queryWindows(std::vector<FrameVotes> records, uint64_t mostVotes, int sampleRate,
                                      double leastSeconds)
{
    std::sort(records.begin(), records.end(), [](const FrameVotes &a, const FrameVotes &b) { return a.frame < b.frame; });
    uint64_t total = 0;
    for (const FrameVotes &r : records)
        total += r.votes;
    const uint32_t first = records.front().frame;
    const uint64_t end = uint64_t{records.back().frame} + 1;
    const auto leastFrames = static_cast<uint64_t>(std::max(1.0, std::floor(leastSeconds * sampleRate / kHopSamples)));
    // Rounds up: 20 votes at 8 per window give (20 + 7) / 8 = 3 windows, cut near 6 and 13 votes.
    const uint64_t byVotes = (total + std::max<uint64_t>(1, mostVotes) - 1) / std::max<uint64_t>(1, mostVotes);
    const uint64_t count = std::max<uint64_t>(1, std::min(byVotes, (end - first) / leastFrames));
    std::vector<QueryWindow> windows;
    uint64_t from = first;
    uint64_t seen = 0;
    size_t i = 0;
    for (uint64_t k = 1; k < count; ++k) {
        // The first frame at which the votes before it reach k / count of all.
        const uint64_t share = total * k / count;
        // The second condition runs on through records of the same frame, so that a cut never
        // splits one.
        while (i < records.size() && (seen < share || (i > 0 && records[i].frame == records[i - 1].frame)))
            seen += records[i++].votes;
        if (i == records.size())
            break;
        // A frame heavy enough to span several shares leaves i in place; skipping the repeated cut
        // avoids an empty window.
        if (records[i].frame > from) {
            windows.push_back({from, records[i].frame});
            from = records[i].frame;
        }
    }
    windows.push_back({from, end});
    return windows;
}

void WindowRecords::select(std::span<const Landmark> records, std::span<const uint32_t> start, QueryWindow window)
{
    const size_t hashes = start.empty() ? 0 : start.size() - 1;
    from.resize(hashes);
    to.resize(hashes);
    const auto frameBefore = [](const Landmark &l, uint64_t frame) { return l.frame < frame; };
    for (size_t i = 0; i < hashes; ++i) {
        const auto begin = records.begin() + start[i], end = records.begin() + start[i + 1];
        const auto lo = std::lower_bound(begin, end, window.first, frameBefore);
        // Searching from lo suffices because window.end is not below window.first.
        const auto hi = std::lower_bound(lo, end, window.end, frameBefore);
        from[i] = static_cast<uint32_t>(lo - records.begin());
        to[i] = static_cast<uint32_t>(hi - records.begin());
    }
}

} // namespace sonmark::index
