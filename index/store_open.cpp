/*
 * Picks the store from the form of the location alone and passes the options on. The server store
 * receives just the two rates; readOnly goes only to the segment store.
 */
#include "index/store_open.h"

#include "index/postgres_module.h"
#include "index/segment_store.h"
#include "index/store_location.h"

namespace sonmark::index {

std::unique_ptr<FingerprintStore> openStore(const std::string &location, const StoreOpenOptions &options)
{
    if (isPostgresLocation(location))
        return openPostgresStoreOnDemand(location, {.createAtRate = options.createAtRate, .requireRate = options.requireRate});
    return openSegmentStore(location, {.createAtRate = options.createAtRate,
                                       .requireRate = options.requireRate,
                                       .readOnly = options.readOnly});
}

} // namespace sonmark::index
