// Whether --db names a PostgreSQL server or a SQLite file, told without
// libpq (connection_string.h has the rest, in the PostgreSQL module).
#pragma once

#include <string>

namespace sonmark::index {

// True for postgresql://, postgres:// and env:NAME.
bool isPostgresLocation(const std::string &location);

}  // namespace sonmark::index
