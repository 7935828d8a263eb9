// Thin RAII wrappers over a libpq connection and its results. Every failure
// becomes a StoreError that names the server by its redacted form only.
// Statements take their values as parameters, never spliced into SQL.
#ifndef SONMARK_INDEX_PG_CONNECTION_H
#define SONMARK_INDEX_PG_CONNECTION_H

#include "index/fingerprint_store.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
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
    // A binary-format bytea column: its bytes as they are.
    std::span<const unsigned char> binaryBytes(int row, int column) const;
    int64_t affectedRows() const;

    pg_result *get() const { return r_; }
    pg_result *release()
    {
        pg_result *r = r_;
        r_ = nullptr;
        return r;
    }

private:
    pg_result *r_;
};

// How long one statement may wait for the server before the store
// reports it unreachable: a stopped backend or a silent network would
// otherwise hold a command forever (the server's own statement_timeout
// cannot fire in a stopped backend).
inline constexpr int kDefaultServerWaitSeconds = 300;

class PgConnection {
public:
    // connection: a URI or key=value string; display: how messages name it.
    // waitSeconds bounds every wait for the server (connecting has libpq's
    // connect_timeout, 10 s unless the connection string says otherwise).
    PgConnection(const std::string &connection, std::string display, int waitSeconds = kDefaultServerWaitSeconds);
    ~PgConnection();
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    const std::string &display() const { return display_; }
    // False once a wait has timed out and the connection was abandoned.
    bool usable() const { return !broken_; }

    // Runs SQL without parameters (schema, BEGIN, COMMIT).
    PgResult exec(std::string_view sql);
    // Prepares a named statement once per connection.
    void prepare(const char *name, std::string_view sql);
    // Runs a prepared statement with text parameters; binaryResult asks for
    // the rows in binary form.
    PgResult run(const char *name, const std::vector<std::string> &params, bool binaryResult = false);
    // The same for a statement of many rows, handed to onRow one at a time
    // (each a result of one row) as they arrive: the caller works on them
    // while the server still sends the rest. When onRow throws, or the
    // statement fails part way, the rest is read and dropped and the error
    // thrown: the caller must then drop what it made of the rows so far.
    void runByRow(const char *name, const std::vector<std::string> &params, bool binaryResult,
                  const std::function<void(PgResult &&row)> &onRow);
    // COPY ... FROM STDIN with the rows given in COPY's text format.
    void copyIn(std::string_view sql, const std::string &rows);

    [[noreturn]] void fail(const std::string &what, const char *serverMessage) const;

private:
    PgResult check(pg_result *r, const std::string &what, int expected) const;
    // The asynchronous steps behind every call, each wait bounded.
    void ensureUsable() const;
    // Sends a prepared statement with its parameters; its results are read next.
    void sendPrepared(const char *name, const std::vector<std::string> &params, bool binaryResult,
                      const std::string &what);
    void flushOutput(const std::string &what, std::chrono::steady_clock::time_point deadline);
    void waitSocket(bool forWrite, const std::string &what, std::chrono::steady_clock::time_point deadline);
    pg_result *nextResult(const std::string &what, std::chrono::steady_clock::time_point deadline);
    PgResult lastResult(const std::string &what, std::chrono::steady_clock::time_point deadline);
    std::chrono::steady_clock::time_point deadline() const;

    pg_conn *conn_ = nullptr;
    std::string connection_;  // kept only to scrub its password from messages
    std::string display_;
    int waitSeconds_;
    bool broken_ = false;  // a wait timed out: the connection's state is unknown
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
