// Opens the index named on the command line, refusing one built at another
// rate than the one asked for.
#pragma once

#include <memory>
#include <string>

#include "index/fingerprint_store.h"

namespace sonmark::cli {

struct IndexOpenRequest {
    std::string path;
    int rate = 0;         // the rate asked for on the command line; 0: the index's own
    int createRate = 0;   // non-zero: create the index at this rate when missing
};

// Throws index::StoreError with a message naming the file and the reason.
std::unique_ptr<index::FingerprintStore> openIndex(const IndexOpenRequest& request);

}  // namespace sonmark::cli
