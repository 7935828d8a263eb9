// The entry of sonmark-postgres.so.
#include "index/connection_string.h"
#include "index/postgres_module.h"

// Gives the loader both PostgreSQL functions through one unmangled symbol that it looks up by
// name.
extern "C" __attribute__((visibility("default"))) const sonmark::index::PostgresModule* sonmark_postgres_module() {
    static const sonmark::index::PostgresModule module{&sonmark::index::openPostgresStore,
                                                       &sonmark::index::redactedConnection};
    // Static storage keeps this pointer valid after the call.
    return &module;
}
