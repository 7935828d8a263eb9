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

// A writer killed inside a transaction of the rollback journal (the stores
// use one only while a new file switches to WAL) leaves a hot journal.
// SQLite rolls it back on the next read, but only through a connection
// that may write: a read-only one fails with "attempt to write a readonly
// database" until some writer comes. A reader that may write the file
// rolls it back here, with a short read-write connection, so it reads what
// was committed; a file without a journal is not touched. Never throws:
// the open that follows reports whatever is wrong with the file.
void rollBackInterruptedWrite(const std::string &path);

// Switching to WAL needs the file to itself for a moment; a concurrent
// first writer may hold it, so the switch is retried for as long as a
// writer would wait for the lock. Throws StoreError.
void useWriteAheadLog(sqlite3 *db);

} // namespace sonmark::index

#endif
