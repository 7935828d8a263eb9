// Opens the index named on the command line, refusing one built at another
// rate than the one asked for.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "index/fingerprint_store.h"

namespace sonmark::cli {

struct IndexOpenRequest {
    std::string path;
    int rate = 0;         // the rate asked for on the command line; 0: the index's own
    int createRate = 0;   // non-zero: create the index at this rate when missing
    bool readOnly = false; // only reads: works without write permission, changes no file
};

// path: a SQLite file, or a PostgreSQL server as postgresql://..., postgres://...
// or env:NAME (the connection string in the environment variable NAME).
// Throws index::StoreError with a message naming the index and the reason,
// never a password.
std::unique_ptr<index::FingerprintStore> openIndex(const IndexOpenRequest& request);

// openIndex for a command: says why the index cannot be used on err (one
// line "sonmark: REASON") and returns null instead of throwing.
std::unique_ptr<index::FingerprintStore> openIndexOrReport(const IndexOpenRequest& request, std::ostream& err);

// How messages name an index: a file path as is, a server without its password.
std::string indexDisplayName(const std::string& location);

}  // namespace sonmark::cli
