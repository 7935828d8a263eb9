// Opens the index a location names, whichever store keeps it: the one place
// that decides between the embedded index and the PostgreSQL server, shared by
// the command line and the Python module.
#ifndef SONMARK_INDEX_STORE_OPEN_H
#define SONMARK_INDEX_STORE_OPEN_H

#include "index/fingerprint_store.h"

#include <memory>
#include <string>

namespace sonmark::index {

struct StoreOpenOptions {
    int createAtRate = 0;  // non-zero: create the index at this rate when there is none
    int requireRate = 0;   // non-zero: refuse an index built at another rate
    bool readOnly = false; // only reads: works without write permission, changes no file
};

// location: an index directory (segment_store.h), or a PostgreSQL server as postgresql://...,
// postgres://... or env:NAME (see connection_string.h). Throws StoreError
// with a message naming the index and the reason, never a password.
std::unique_ptr<FingerprintStore> openStore(const std::string &location, const StoreOpenOptions &options);

} // namespace sonmark::index

#endif
