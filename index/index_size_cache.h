// The seconds of audio in an open index, which the automatic threshold of
// every query needs (MatchOptions::indexSeconds), kept between queries:
// asking the store costs a sum over its tracks, and two round trips on a
// server. Long-lived users (the HTTP service, the Python module) keep one per
// index; a command that runs once asks the store once.
//
// The size is asked again once it is older than maxAge, and at once after
// this process changed the index (invalidate). Not every store can tell
// cheaply that another process changed it (a server would need a round
// trip, the very cost saved), so a change made elsewhere is seen within
// maxAge. That bound is sound because the threshold follows the size only
// through the fourth root of the chance votes per frame and the logarithm of
// the size: it moves by less than a quarter of itself times the relative
// change of the size. A whole-track query (threshold near 100) needs the
// index to grow by some 5% within maxAge to move it by one point, a 10 s clip
// by over a third.
#ifndef SONMARK_INDEX_INDEX_SIZE_CACHE_H
#define SONMARK_INDEX_INDEX_SIZE_CACHE_H

#include "index/fingerprint_store.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace sonmark::index {

class IndexSizeCache {
public:
    static constexpr std::chrono::steady_clock::duration kDefaultMaxAge = std::chrono::seconds(2);

    explicit IndexSizeCache(std::chrono::steady_clock::duration maxAge = kDefaultMaxAge) : maxAge_(maxAge) {}

    // The index's seconds, from `store` (any open store of this index) when
    // the value kept is missing or too old. Safe to call from several
    // threads, each with a store of its own; the store is asked outside the
    // lock, and while one caller refreshes an old value the others get that
    // value at once. A store failure propagates and keeps nothing.
    double seconds(FingerprintStore &store);

    // The index was changed through this process: the next call asks.
    void invalidate();

private:
    std::chrono::steady_clock::duration maxAge_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> askedAt_;  // of the value kept; none: ask
    double seconds_ = 0;
    int refreshers_ = 0;       // callers asking the store now
    uint64_t generation_ = 0;  // invalidations so far

};

} // namespace sonmark::index

#endif
