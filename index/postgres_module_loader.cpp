#include "index/postgres_module.h"

#include "index/module_loader.h"
#include "index/store_location.h"

namespace sonmark::index {
namespace {

const PostgresModule& postgresModule() {
    // A static's initialisation runs once, also between threads; a failure
    // leaves it to the next call.
    static const PostgresModule* module = reinterpret_cast<decltype(&sonmark_postgres_module)>(
        loadModuleEntry("sonmark-postgres.so", "sonmark_postgres_module", "the PostgreSQL store"))();
    return *module;
}

// What can be shown of a server without parsing its connection string.
std::string schemeOnly(const std::string& location) {
    if (location.rfind("env:", 0) == 0) return location;
    return location.substr(0, location.find("://") + 3) + "...";
}

}  // namespace

std::unique_ptr<FingerprintStore> openPostgresStoreOnDemand(const std::string& location,
                                                           const PostgresOpenOptions& options) {
    const PostgresModule* module = nullptr;
    try {
        module = &postgresModule();
    } catch (const ModuleLoadError& e) {
        throw StoreError(schemeOnly(location) + ": " + e.what());
    }
    return module->open(location, options);
}

std::string redactedConnectionOnDemand(const std::string& location) {
    if (!isPostgresLocation(location)) return location;
    try {
        return postgresModule().redactedConnection(location);
    } catch (const ModuleLoadError&) {
        return schemeOnly(location);
    }
}

}  // namespace sonmark::index
