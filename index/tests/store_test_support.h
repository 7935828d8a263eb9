// Helpers shared by the tests of the two stores.
#ifndef SONMARK_INDEX_TESTS_STORE_TEST_SUPPORT_H
#define SONMARK_INDEX_TESTS_STORE_TEST_SUPPORT_H

#include "index/fingerprint_store.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace sonmark::index::testing {

inline TrackMeta metaFor(const std::string &path, uint64_t contentHash)
{
    return {path, "Title " + path, "Artist", 12.5, contentHash};
}

// Every (hash, track, frame) the store returns for the given records' hashes.
inline std::set<std::tuple<uint32_t, int64_t, uint32_t>> lookupAll(FingerprintStore &store,
                                                                    const std::vector<Landmark> &records)
{
    std::vector<uint32_t> hashes;
    for (const Landmark &l : records)
        hashes.push_back(l.hash);
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    std::set<std::tuple<uint32_t, int64_t, uint32_t>> out;
    store.lookup(hashes, [&](uint32_t h, int64_t t, uint32_t f) { out.insert({h, t, f}); });
    return out;
}

} // namespace sonmark::index::testing

#endif
