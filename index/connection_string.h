// Where an index lives, as given to --db: a SQLite file path, a PostgreSQL
// URI (postgresql://... or postgres://...), or env:NAME for a PostgreSQL
// connection string kept in the environment variable NAME, so that a
// password need not appear on a command line.
//
// Connection strings may carry passwords; anything the tool prints names a
// server by redactedConnection() only.
#ifndef SONMARK_INDEX_CONNECTION_STRING_H
#define SONMARK_INDEX_CONNECTION_STRING_H

#include <string>

#include "index/store_location.h"

namespace sonmark::index {

// The connection string itself: the URI, or the value of the variable for
// env:NAME. Throws StoreError (naming the variable, not its value) when the
// variable is unset or empty.
std::string resolveConnection(const std::string &location);

// True when libpq can parse the connection string. A malformed one is
// refused before any attempt to connect: libpq's messages about it may
// quote parts of the string.
bool isWellFormedConnection(const std::string &connection);

// What may be shown of a location: user, host, port and database, never a
// password or any other parameter. For env:NAME it is "env:NAME (...)".
// A SQLite path comes back unchanged.
std::string redactedConnection(const std::string &location);

// The text with every occurrence of the connection's password replaced by
// "***": a last guard on messages that quote the server's words.
std::string scrubPassword(std::string text, const std::string &connection);

} // namespace sonmark::index

#endif
