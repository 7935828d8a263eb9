#include "index/store_open.h"

#include "index/connection_string.h"
#include "index/postgres_store.h"
#include "index/segment_store.h"

namespace sonmark::index {

std::unique_ptr<FingerprintStore> openStore(const std::string &location, const StoreOpenOptions &options)
{
    if (isPostgresLocation(location))
        return openPostgresStore(location, {.createAtRate = options.createAtRate, .requireRate = options.requireRate});
    return openSegmentStore(location, {.createAtRate = options.createAtRate,
                                       .requireRate = options.requireRate,
                                       .readOnly = options.readOnly});
}

} // namespace sonmark::index
