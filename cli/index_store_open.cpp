#include "index_store_open.h"

#include "index/sqlite_store.h"

namespace sonmark::cli {

std::unique_ptr<index::FingerprintStore> openIndex(const IndexOpenRequest& request) {
    return index::openSqliteStore(request.path, {.createAtRate = request.createRate, .requireRate = request.rate});
}

}  // namespace sonmark::cli
