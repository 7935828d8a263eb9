// The PostgreSQL store as a module (sonmark-postgres.so), so that only the
// commands that open a server load libpq and its ~25 libraries.
#pragma once

#include <memory>
#include <string>

#include "index/fingerprint_store.h"
#include "index/postgres_store.h"

namespace sonmark::index {

struct PostgresModule {
    std::unique_ptr<FingerprintStore> (*open)(const std::string& location, const PostgresOpenOptions& options);
    std::string (*redactedConnection)(const std::string& location);  // connection_string.h
};

// openPostgresStore through the module, loaded on the first call. Throws
// StoreError, also when the module cannot be loaded.
std::unique_ptr<FingerprintStore> openPostgresStoreOnDemand(const std::string& location,
                                                           const PostgresOpenOptions& options);

// redactedConnection, through the module for a server; a SQLite path comes
// back unchanged without loading it. Without the module, a server is shown
// by its scheme (or env:NAME) only.
std::string redactedConnectionOnDemand(const std::string& location);

}  // namespace sonmark::index

// The module's one exported function.
extern "C" const sonmark::index::PostgresModule* sonmark_postgres_module();
