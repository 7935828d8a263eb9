/*
 * Wraps SQLite statements and write transactions in objects that release them, and turns failed
 * calls into StoreError carrying the connection's message. A statement is bound, stepped and read
 * row by row, then reset before it takes new values; the transaction is built on it through
 * sqliteExec. The connection is borrowed and must outlive both.
 */
#include "index/sqlite_statement.h"

#include <utility>

namespace sonmark::index {

SqliteStatement::SqliteStatement(sqlite3 *db, std::string_view sql) : db_(db)
{
    // The length is passed, so the text needs no terminator. On failure SQLite leaves stmt_ null,
    // so the throw leaks nothing although the destructor will not run.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK)
        throw StoreError(std::string("index database: ") + sqlite3_errmsg(db));
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement::SqliteStatement(SqliteStatement &&other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr))
{
}

SqliteStatement &SqliteStatement::operator=(SqliteStatement &&other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

void SqliteStatement::check(int rc) const
{
    if (rc != SQLITE_OK)
        throw StoreError(std::string("index database: ") + sqlite3_errmsg(db_));
}

SqliteStatement &SqliteStatement::bind(int index, int64_t value)
{
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

SqliteStatement &SqliteStatement::bind(int index, double value)
{
    check(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

SqliteStatement &SqliteStatement::bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away right after
    // the call.
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement &SqliteStatement::bindBlob(int index, std::span<const unsigned char> bytes)
{
    // A zero-length blob must still be a blob, not NULL.
    static const unsigned char empty = 0;
    check(sqlite3_bind_blob(stmt_, index, bytes.empty() ? &empty : bytes.data(),
                            static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
    return *this;
}

bool SqliteStatement::step()
{
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    const std::string message = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    throw StoreError("index database: " + message);
}

void SqliteStatement::run()
{
    while (step()) {
    }
    reset();
}

void SqliteStatement::reset()
{
    sqlite3_reset(stmt_);
    // A reset alone keeps the old values; once cleared, a parameter left unbound reads as NULL.
    sqlite3_clear_bindings(stmt_);
}

int64_t SqliteStatement::columnInt(int column) const { return sqlite3_column_int64(stmt_, column); }
double SqliteStatement::columnDouble(int column) const { return sqlite3_column_double(stmt_, column); }
bool SqliteStatement::columnIsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int SqliteStatement::columnType(int column) const { return sqlite3_column_type(stmt_, column); }

std::string SqliteStatement::columnText(int column) const
{
    const auto *p = sqlite3_column_text(stmt_, column);
    // The byte count is asked for after the text, once any conversion is done, so it fits the
    // returned pointer.
    return p ? std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
}

// The span points into SQLite's memory and ends with the next step, reset or destruction, so copy
// what must last. NULL and a zero-length blob both give an empty span.
std::span<const unsigned char> SqliteStatement::columnBlob(int column) const
{
    const auto *p = static_cast<const unsigned char *>(sqlite3_column_blob(stmt_, column));
    const int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::span<const unsigned char>(p, static_cast<size_t>(n)) : std::span<const unsigned char>();
}

void sqliteExec(sqlite3 *db, std::string_view sql)
{
    SqliteStatement(db, sql).run();
}

// IMMEDIATE takes the write lock here, so a competing writer is met now and not halfway through
// the work.
SqliteTransaction::SqliteTransaction(sqlite3 *db) : db_(db) { sqliteExec(db_, "BEGIN IMMEDIATE"); }

SqliteTransaction::~SqliteTransaction()
{
    if (done_)
        return;
    // Must not throw from here: a failed rollback leaves SQLite to roll
    // back when the connection closes.
    sqlite3_stmt *rollback = nullptr;
    if (sqlite3_prepare_v2(db_, "ROLLBACK", -1, &rollback, nullptr) == SQLITE_OK)
        sqlite3_step(rollback);
    sqlite3_finalize(rollback);
}

void SqliteTransaction::commit()
{
    sqliteExec(db_, "COMMIT");
    // Reached only if COMMIT succeeded; otherwise the destructor still rolls back.
    done_ = true;
}

} // namespace sonmark::index
