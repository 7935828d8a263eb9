// How the stores open their SQLite files: which names are files on disk,
// what a reader without write permission may open, and the switch to
// write-ahead logging that concurrent first writers contend for.
#ifndef SONMARK_INDEX_SQLITE_FILE_ACCESS_H
#define SONMARK_INDEX_SQLITE_FILE_ACCESS_H

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace sonmark::index {

// How long a writer waits for another one (or for the creation of the
// index by another process) before it reports the index busy.
inline constexpr int kBusyMilliseconds = 10000;

// A name SQLite would not keep in a file of that name: in memory, a
// temporary database, or a URI. Such an index would lose every track.
bool isPersistentName(const std::string &path);

bool writable(const std::string &path);

// The directory a path lies in ("." for a bare name).
std::string directoryOf(const std::string &path);

// file:PATH?immutable=1 for a file nobody can change: SQLite then needs
// neither a -shm file nor a lock, which a read-only directory cannot hold.
std::string immutableUri(const std::string &path);

// The size of a file, -1 when there is none.
int64_t fileSize(const std::string &path);

// Switching to WAL needs the file to itself for a moment; a concurrent
// first writer may hold it, so the switch is retried for as long as a
// writer would wait for the lock. Throws StoreError.
void useWriteAheadLog(sqlite3 *db);

} // namespace sonmark::index

#endif
