/*
 * Folds samples into the running hash one byte at a time, resuming from state_ at each call.
 */
#include "index/content_hash.h"

namespace sonmark::index {

void ContentHash::feed(std::span<const int16_t> samples)
{
    constexpr uint64_t prime = 0x100000001b3ull;
    uint64_t h = state_;
    for (const int16_t s : samples) {
        // Unsigned, so that the shift below brings in no sign bits: -2 gives 0xFE, then 0xFF.
        const auto u = static_cast<uint16_t>(s);
        h = (h ^ (u & 0xFFu)) * prime;
        h = (h ^ (u >> 8)) * prime;
    }
    state_ = h;
}

} // namespace sonmark::index
