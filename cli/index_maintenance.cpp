/*
 * Runs the two upkeep operations on an index and reports the outcome on the error stream, leaving
 * standard output unused. Store errors become one message and a failure status.
 */
#include "index_maintenance.h"

#include <cstdio>

#include "exit_codes.h"
#include "index/index_upgrade.h"
#include "index_store_open.h"

namespace sonmark::cli {

int runIndexCompact(const std::string& db, const CommandIo& io) {
    try {
        const auto store = openIndex({.path = db});
        // The size has to be read before compacting, as the same store object gives the new size
        // afterwards.
        const int64_t before = store->stats().bytes;
        store->compact();
        const int64_t after = store->stats().bytes;
        char text[160];
        // Megabytes here are decimal: 2,500,000 bytes print as 2.50 MB.
        std::snprintf(text, sizeof text, "sonmark: compacted: %.2f MB before, %.2f MB after",
                      static_cast<double>(before) / 1e6, static_cast<double>(after) / 1e6);
        io.err << text << '\n';
        return kExitOk;
    } catch (const index::StoreError& e) {
        io.err << "sonmark: " << e.what() << '\n';
        return kExitSomeFailed;
    }
}

// Passes the location straight to the upgrade without opening a store first, unlike compacting,
// which works through an open one.
int runIndexUpgrade(const std::string& db, const CommandIo& io) {
    try {
        const index::UpgradeResult r = index::upgradeSingleFileIndex(db);
        io.err << "sonmark: " << db << ": upgraded " << r.tracks << " tracks (" << r.records
               << " records) with their ids; the old index is kept as " << r.keptAs
               << " (remove it when you no longer need it)\n";
        return kExitOk;
    } catch (const index::StoreError& e) {
        io.err << "sonmark: " << e.what() << '\n';
        return kExitSomeFailed;
    }
}

}  // namespace sonmark::cli
