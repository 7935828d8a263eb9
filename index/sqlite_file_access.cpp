/*
 * Works out what an index path refers to and gets its SQLite file ready for use. The name and size
 * helpers keep no state and open no database. The rollback opens a brief connection of its own and
 * ignores SQLite's results, while the WAL switch works on the caller's connection and throws when
 * it fails.
 */
#include "index/sqlite_file_access.h"

#include "index/fingerprint_store.h"
#include "index/sqlite_statement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

namespace sonmark::index {

bool isPersistentName(const std::string &path)
{
    return !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0;
}

bool writable(const std::string &path)
{
    // access() checks against the real user ID; a missing file counts as not writable.
    return access(path.c_str(), W_OK) == 0;
}

std::string directoryOf(const std::string &path)
{
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

std::string immutableUri(const std::string &path)
{
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(path, ec).string();
    std::string uri = "file:";
    for (const unsigned char c : ec ? path : absolute) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            // Escaping byte by byte keeps a '?' in the name (%3F) from starting the query part; a
            // space, 0x20, becomes %20.
            const char *hex = "0123456789ABCDEF";
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri + "?immutable=1";
}

int64_t fileSize(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void rollBackInterruptedWrite(const std::string &path)
{
    if (fileSize(path + "-journal") <= 0)
        return;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, kBusyMilliseconds);
        // The first read takes the shared lock, which rolls a hot journal back.
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    }
    // Needed after a failed open too, which can still hand back a connection.
    sqlite3_close(db);
}

void useWriteAheadLog(sqlite3 *db)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyMilliseconds);
    for (;;) {
        std::string mode;
        try {
            SqliteStatement wal(db, "PRAGMA journal_mode=WAL");
            if (wal.step())
                mode = wal.columnText(0);
        } catch (const StoreError &) {
            // Drops the extended part of the code: SQLITE_BUSY_SNAPSHOT, 517, becomes 5,
            // SQLITE_BUSY.
            const int code = sqlite3_errcode(db) & 0xFF;
            if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() > deadline)
                throw;
        }
        if (mode == "wal")
            return;
        if (!mode.empty() && std::chrono::steady_clock::now() > deadline)
            throw StoreError("cannot switch the index to write-ahead logging (journal mode " + mode + ")");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace sonmark::index
