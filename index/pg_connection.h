// Thin RAII wrappers over a libpq connection and its results. Every failure
// becomes a StoreError that names the server by its redacted form only.
// Statements take their values as parameters, never spliced into SQL.
#ifndef SONMARK_INDEX_PG_CONNECTION_H
#define SONMARK_INDEX_PG_CONNECTION_H

#include "index/fingerprint_store.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace sonmark::index {

class PgResult {
public:
    explicit PgResult(pg_result *r = nullptr) : r_(r) {}
    ~PgResult();
    PgResult(PgResult &&other) noexcept : r_(other.r_) { other.r_ = nullptr; }
    PgResult &operator=(PgResult &&other) noexcept;
    PgResult(const PgResult &) = delete;
    PgResult &operator=(const PgResult &) = delete;

    int rows() const;
    bool isNull(int row, int column) const;
    std::string text(int row, int column) const;
    int64_t integer(int row, int column) const;  // a text-format integer column
    double real(int row, int column) const;
    // Binary-format columns (network byte order).
    uint32_t binaryInt4(int row, int column) const;
    int64_t binaryInt8(int row, int column) const;
    int64_t affectedRows() const;

private:
    pg_result *r_;
};

class PgConnection {
public:
    // connection: a URI or key=value string; display: how messages name it.
    PgConnection(const std::string &connection, std::string display);
    ~PgConnection();
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    const std::string &display() const { return display_; }

    // Runs SQL without parameters (schema, BEGIN, COMMIT).
    PgResult exec(std::string_view sql);
    // Prepares a named statement once per connection.
    void prepare(const char *name, std::string_view sql);
    // Runs a prepared statement with text parameters; binaryResult asks for
    // the rows in binary form.
    PgResult run(const char *name, const std::vector<std::string> &params, bool binaryResult = false);
    // COPY ... FROM STDIN with the rows given in COPY's text format.
    void copyIn(std::string_view sql, const std::string &rows);

    [[noreturn]] void fail(const std::string &what, const char *serverMessage) const;

private:
    PgResult check(pg_result *r, const std::string &what, int expected) const;

    pg_conn *conn_ = nullptr;
    std::string connection_;  // kept only to scrub its password from messages
    std::string display_;
};

// Rolls back unless committed; keeps a failed add from leaving half a track.
class PgTransaction {
public:
    explicit PgTransaction(PgConnection &c) : c_(c) { c_.exec("BEGIN"); }
    ~PgTransaction();
    PgTransaction(const PgTransaction &) = delete;
    PgTransaction &operator=(const PgTransaction &) = delete;
    void commit()
    {
        c_.exec("COMMIT");
        done_ = true;
    }

private:
    PgConnection &c_;
    bool done_ = false;
};

} // namespace sonmark::index

#endif
