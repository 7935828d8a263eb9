#include "index/index_size_cache.h"

namespace sonmark::index {

double IndexSizeCache::seconds(FingerprintStore &store)
{
    const auto now = std::chrono::steady_clock::now();
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (askedAt_ && now - *askedAt_ < maxAge_)
            return seconds_;
        // Too old: one caller asks while the others go on with the old
        // value, a moment older. A value invalidated (or none yet) is never
        // used: each caller then asks for itself.
        if (askedAt_ && refreshers_ > 0)
            return seconds_;
        ++refreshers_;
        generation = generation_;
    }
    // The ask runs outside the lock, so a slow store stalls no other query.
    double asked = 0;
    try {
        asked = store.stats().seconds;
    } catch (...) {
        std::lock_guard lock(mutex_);
        --refreshers_;
        throw;
    }
    std::lock_guard lock(mutex_);
    --refreshers_;
    // Timed from before the ask: a change made while the store answers is
    // seen by the next refresh, never hidden by this one. An ask begun
    // before an invalidate is not kept, nor one older than the value kept.
    if (generation == generation_ && (!askedAt_ || now > *askedAt_)) {
        seconds_ = asked;
        askedAt_ = now;
    }
    return asked;
}

void IndexSizeCache::invalidate()
{
    std::lock_guard lock(mutex_);
    askedAt_.reset();
    ++generation_;
}

} // namespace sonmark::index
