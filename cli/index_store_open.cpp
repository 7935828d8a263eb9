/*
 * Translates the command line's request into the store's open options, in one form that throws and
 * one that prints the reason and returns null.
 */
#include "index_store_open.h"

#include "index/postgres_module.h"
#include "index/store_open.h"

namespace sonmark::cli {

std::unique_ptr<index::FingerprintStore> openIndex(const IndexOpenRequest& request) {
    // The two rates stay separate: one is used to create a missing index, the other is demanded of
    // the index opened.
    return index::openStore(request.path,
                            {.createAtRate = request.createRate, .requireRate = request.rate, .readOnly = request.readOnly});
}

std::string indexDisplayName(const std::string& location) { return index::redactedConnectionOnDemand(location); }

std::unique_ptr<index::FingerprintStore> openIndexOrReport(const IndexOpenRequest& request, std::ostream& err) {
    try {
        return openIndex(request);
    } catch (const index::StoreError& e) {
        err << "sonmark: " << e.what() << '\n';
        return nullptr;
    }
}

}  // namespace sonmark::cli
