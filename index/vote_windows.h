// A long query's first stage of the vote runs over windows of its own time,
// one after another. A whole track against a large catalogue draws hundreds
// of millions of postings, and holding the rarest of them and their votes
// at once takes gigabytes. Each window names its leading tracks and drops
// its votes; the union of those tracks is then scored on every vote of the
// whole query. The answer changes only when the right track leads in no
// window, and a track that scores as a match over the whole query scores
// about its share in each.
// A window holds at most a budget of votes, so the memory a query takes is
// bounded whatever the catalogue's size. The matcher windows only a query
// whose first stage, over the whole query, would widen past the budget: a
// clear match stops well before it (a whole track against 10 000 h as
// against 100 h), a noisy clip or one of nothing indexed widens into it and
// is cut into windows of some 10 s at 10 000 h. Windows do not overlap: records are placed by
// their anchor frame, and the votes of one record are the same whichever
// window holds it, so a match's votes over a boundary add up in the second
// stage all the same.
#ifndef SONMARK_INDEX_VOTE_WINDOWS_H
#define SONMARK_INDEX_VOTE_WINDOWS_H

#include <cstdint>
#include <span>
#include <vector>

#include "index/landmark.h"

namespace sonmark::index {

// The most first-stage votes a window holds: about 200 MB of postings and
// votes with their working space.
inline constexpr uint64_t kWindowVotes = uint64_t{1} << 23;
// Windows are no shorter than this on average: a clip's length whose
// rarest hashes name its track among the leading ones.
inline constexpr double kLeastWindowSeconds = 10.0;

// Frames [first, end) of the query.
struct QueryWindow {
    uint64_t first = 0, end = 0;
};

// A query record's frame and the votes it can draw in the first stage (its
// hash's postings, 0 when the hash is too common to vote there).
struct FrameVotes {
    uint32_t frame = 0;
    uint64_t votes = 0;
};

// The windows of a query whose records are `records` (any order, at least
// one): one when their votes fit in mostVotes, else as few as hold
// mostVotes each, but no more than fit windows of leastSeconds on average;
// cut where equal shares of the votes fall, between frames.
std::vector<QueryWindow> queryWindows(std::vector<FrameVotes> records, uint64_t mostVotes, int sampleRate,
                                      double leastSeconds = kLeastWindowSeconds);

// The query records of one window, per hash. `records` are ordered by hash,
// then frame; hash i's records are [start[i], start[i + 1]). select() sets
// from[i], to[i] to those of hash i within the window (from == to: none).
struct WindowRecords {
    std::vector<uint32_t> from, to;
    void select(std::span<const Landmark> records, std::span<const uint32_t> start, QueryWindow window);
};

} // namespace sonmark::index

#endif
