#include "index_store_open.h"

#include "index/connection_string.h"
#include "index/postgres_store.h"
#include "index/sqlite_store.h"

namespace sonmark::cli {

std::unique_ptr<index::FingerprintStore> openIndex(const IndexOpenRequest& request) {
    if (index::isPostgresLocation(request.path))
        return index::openPostgresStore(request.path,
                                        {.createAtRate = request.createRate, .requireRate = request.rate});
    return index::openSqliteStore(request.path, {.createAtRate = request.createRate, .requireRate = request.rate});
}

std::string indexDisplayName(const std::string& location) { return index::redactedConnection(location); }

}  // namespace sonmark::cli
