// A long query's first stage of the vote runs over windows of its own time,
// one after another. A whole track against a large catalogue draws hundreds
// of millions of postings, and holding the rarest of them and their votes
// at once takes gigabytes; a window's take as much as a clip of its length.
// Each window names its leading tracks and drops its votes; the union of
// those tracks is then scored on every vote of the whole query. The answer
// changes only when the right track leads in no window, and a track that
// scores as a match over the whole query scores about its share in each.
// Windows do not overlap: records are placed by their anchor frame, and the
// votes of one record are the same whichever window holds it, so a match's
// votes over a boundary add up in the second stage all the same.
#ifndef SONMARK_INDEX_VOTE_WINDOWS_H
#define SONMARK_INDEX_VOTE_WINDOWS_H

#include "index/landmark.h"

#include <cstdint>
#include <span>
#include <vector>

namespace sonmark::index {

// The most query audio a window spans: a 30 s window's votes against
// 10 000 h of audio take a few hundred megabytes.
inline constexpr double kVoteWindowSeconds = 30.0;

// Frames [first, end) of the query.
struct QueryWindow {
    uint32_t first = 0, end = 0;
};

// The windows of a query whose records lie at frames first..last: one when
// they span no more than windowSeconds, else windows of equal length, as
// few as are needed.
std::vector<QueryWindow> queryWindows(uint32_t first, uint32_t last, int sampleRate,
                                      double windowSeconds = kVoteWindowSeconds);

// The query records of one window, per hash. `records` are ordered by hash,
// then frame; hash i's records are [start[i], start[i + 1]). select() sets
// from[i], to[i] to those of hash i within the window (from == to: none).
struct WindowRecords {
    std::vector<uint32_t> from, to;
    void select(std::span<const Landmark> records, std::span<const uint32_t> start, QueryWindow window);
};

} // namespace sonmark::index

#endif
