#include "index/index_size_cache.h"

namespace sonmark::index {

double IndexSizeCache::seconds(FingerprintStore &store)
{
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!askedAt_ || now - *askedAt_ >= maxAge_) {
        // Read before the ask: a change made while the store answers is
        // seen by the next refresh, never hidden by this one.
        seconds_ = store.stats().seconds;
        askedAt_ = now;
    }
    return seconds_;
}

void IndexSizeCache::invalidate()
{
    std::lock_guard lock(mutex_);
    askedAt_.reset();
}

} // namespace sonmark::index
