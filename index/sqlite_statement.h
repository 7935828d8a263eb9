// Thin RAII wrappers over a SQLite connection and its prepared statements;
// every failure becomes a StoreError carrying SQLite's own message.
#ifndef SONMARK_INDEX_SQLITE_STATEMENT_H
#define SONMARK_INDEX_SQLITE_STATEMENT_H

#include "index/fingerprint_store.h"

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sonmark::index {

class SqliteStatement {
public:
    SqliteStatement() = default;
    SqliteStatement(sqlite3 *db, std::string_view sql);
    ~SqliteStatement();
    SqliteStatement(SqliteStatement &&other) noexcept;
    SqliteStatement &operator=(SqliteStatement &&other) noexcept;
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    // Parameters are numbered from 1, as in SQLite.
    SqliteStatement &bind(int index, int64_t value);
    SqliteStatement &bind(int index, double value);
    SqliteStatement &bind(int index, std::string_view text);
    SqliteStatement &bindBlob(int index, std::span<const unsigned char> bytes);

    // True while a row is available; false when done. Throws on error.
    bool step();
    // Runs to completion and resets, for statements without results.
    void run();
    // Clears the bindings and rewinds the statement for its next use.
    void reset();

    int64_t columnInt(int column) const;
    double columnDouble(int column) const;
    std::string columnText(int column) const;
    std::span<const unsigned char> columnBlob(int column) const;  // valid until the next step
    bool columnIsNull(int column) const;
    int columnType(int column) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, ...

private:
    void check(int rc) const;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *stmt_ = nullptr;
};

// Runs a statement that has no parameters and no results.
void sqliteExec(sqlite3 *db, std::string_view sql);

// A write transaction (BEGIN IMMEDIATE) that rolls back unless committed,
// so a failed write leaves nothing half done.
class SqliteTransaction {
public:
    explicit SqliteTransaction(sqlite3 *db);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction &) = delete;
    SqliteTransaction &operator=(const SqliteTransaction &) = delete;
    void commit();

private:
    sqlite3 *db_;
    bool done_ = false;
};

} // namespace sonmark::index

#endif
