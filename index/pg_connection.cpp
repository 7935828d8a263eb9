/*
 * Drives a libpq connection in non-blocking mode, so that a statement runs against a deadline, and
 * gives each result an owner that clears it. A call fixes its deadline, queues the command and
 * pulls results through nextResult, which flushes unsent output and then polls the socket until
 * libpq holds a complete result. check takes over the final result and turns an unexpected status
 * into a StoreError by way of fail. A wait that runs out sets broken_, and later commands are
 * refused from then on. Results have to be read down to libpq's closing null before the next
 * command can be sent.
 */
#include "index/pg_connection.h"

#include "index/connection_string.h"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace sonmark::index {
namespace {

// libpq prints server notices on standard error by default; the tool
// keeps its output its own.
void ignoreNotice(void *, const char *) {}

// Null becomes an empty string, which fail takes to mean that there is no server text to add.
// libpq ends its messages with a newline, hence the trimming at the end only.
std::string trimmed(const char *message)
{
    std::string s = message ? message : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

} // namespace

PgResult::~PgResult()
{
    // PQclear accepts null, so a moved-from or released result needs no test here.
    PQclear(r_);
}

PgResult &PgResult::operator=(PgResult &&other) noexcept
{
    // Without this test a self-assignment would clear the result and then keep the dangling
    // pointer.
    if (this != &other) {
        PQclear(r_);
        r_ = other.r_;
        other.r_ = nullptr;
    }
    return *this;
}

int PgResult::rows() const
{
    return PQntuples(r_);
}

bool PgResult::isNull(int row, int column) const
{
    return PQgetisnull(r_, row, column) != 0;
}

std::string PgResult::text(int row, int column) const
{
    // A NULL column also reads as an empty string; only isNull tells the two apart.
    return {PQgetvalue(r_, row, column), static_cast<size_t>(PQgetlength(r_, row, column))};
}

int64_t PgResult::integer(int row, int column) const
{
    // A NULL column or text without leading digits gives 0, and a value out of range is clamped to
    // the nearest limit.
    return std::strtoll(PQgetvalue(r_, row, column), nullptr, 10);
}

double PgResult::real(int row, int column) const
{
    return std::strtod(PQgetvalue(r_, row, column), nullptr);
}

uint32_t PgResult::binaryInt4(int row, int column) const
{
    uint32_t v = 0;
    // A column of another width, or a NULL (length 0), leaves v at 0 instead of reading past the
    // value.
    if (PQgetlength(r_, row, column) == 4)
        std::memcpy(&v, PQgetvalue(r_, row, column), 4);
    return ntohl(v);
}

int64_t PgResult::binaryInt8(int row, int column) const
{
    uint32_t hi = 0, lo = 0;
    if (PQgetlength(r_, row, column) == 8) {
        std::memcpy(&hi, PQgetvalue(r_, row, column), 4);
        std::memcpy(&lo, PQgetvalue(r_, row, column) + 4, 4);
    }
    // The high half comes first on the wire: bytes 00 00 00 01 00 00 00 05 give hi 1 and lo 5, so
    // 2^32 + 5 = 4294967301. Another length gives 0.
    return static_cast<int64_t>((static_cast<uint64_t>(ntohl(hi)) << 32) | ntohl(lo));
}

// The span points into the result's own memory, so it holds only as long as this PgResult keeps
// that result.
std::span<const unsigned char> PgResult::binaryBytes(int row, int column) const
{
    return {reinterpret_cast<const unsigned char *>(PQgetvalue(r_, row, column)),
            static_cast<size_t>(PQgetlength(r_, row, column))};
}

int64_t PgResult::affectedRows() const
{
    // libpq gives an empty string for commands that count no rows, which reads as 0.
    return std::strtoll(PQcmdTuples(r_), nullptr, 10);
}

PgConnection::PgConnection(const std::string &connection, std::string display, int waitSeconds)
    : connection_(connection), display_(std::move(display)), waitSeconds_(waitSeconds)
{
    if (!isWellFormedConnection(connection))
        throw StoreError(display_ + ": malformed connection string (a postgresql:// URI or key=value pairs)");
    // Our defaults come first: the connection string's own settings win.
    // Keepalives and the TCP user timeout notice a vanished host or network
    // on an idle or blocked connection.
    const char *keys[] = {"application_name", "connect_timeout", "keepalives", "keepalives_idle",
                          "keepalives_interval", "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
    // An idle connection is probed after 30 s, then every 10 s, and given up after 3 lost probes:
    // about 60 s, the same as the 60000 ms allowed for unacknowledged data.
    const char *values[] = {"sonmark", "10", "1", "30", "10", "3", "60000", connection.c_str(), nullptr};
    // The 1 lets libpq expand dbname as a whole connection string. A later keyword overrides an
    // earlier one, so dbname has to stay last for the string's settings to win.
    conn_ = PQconnectdbParams(keys, values, 1);
    if (!conn_)
        throw StoreError(display_ + ": cannot connect: out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
        // Copied before PQfinish, which frees the connection and its message. The destructor does
        // not run when a constructor throws, so the connection is closed by hand here.
        const std::string message = trimmed(PQerrorMessage(conn_));
        PQfinish(conn_);
        conn_ = nullptr;
        throw StoreError(scrubPassword(display_ + ": cannot connect: " + message, connection_));
    }
    PQsetNoticeProcessor(conn_, ignoreNotice, nullptr);
    // Non-blocking: no send may block beyond the deadline either.
    if (PQsetnonblocking(conn_, 1) != 0) {
        PQfinish(conn_);
        conn_ = nullptr;
        throw StoreError(display_ + ": cannot use the connection without blocking");
    }
}

PgConnection::~PgConnection()
{
    PQfinish(conn_);
}

// Joins display, what and the server's text with colons. The password is scrubbed from the
// finished message, since libpq's text may quote parts of the connection string.
void PgConnection::fail(const std::string &what, const char *serverMessage) const
{
    std::string message = display_ + ": " + what;
    const std::string server = trimmed(serverMessage);
    if (!server.empty())
        message += ": " + server;
    throw StoreError(scrubPassword(message, connection_));
}

// Owns r from the first line on, so the throwing paths clear it too. fail copies the error text
// before unwinding destroys the result it belongs to.
PgResult PgConnection::check(pg_result *r, const std::string &what, int expected) const
{
    PgResult result(r);
    if (!r)
        fail(what, PQerrorMessage(conn_));
    if (PQresultStatus(r) != expected)
        fail(what, PQresultErrorMessage(r));
    return result;
}

// Taken once per call and handed down, so the limit covers the statement with all its results and
// does not start again at each wait.
std::chrono::steady_clock::time_point PgConnection::deadline() const
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds_);
}

void PgConnection::ensureUsable() const
{
    if (broken_)
        throw StoreError(display_ + ": the server stopped answering earlier; the connection is abandoned");
}

void PgConnection::waitSocket(bool forWrite, const std::string &what, std::chrono::steady_clock::time_point until)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Set before fail throws: a late answer may still arrive, and a new command would
            // mistake it for its own.
            broken_ = true;
            fail(what + ": no answer from the server in " + std::to_string(waitSeconds_) +
                     " s (the server or its host stopped, or the network is down)",
                 nullptr);
        }
        // Input is watched even while writing, because a server blocked on its own output takes no
        // more of ours until we read.
        pollfd p{PQsocket(conn_), static_cast<short>(POLLIN | (forWrite ? POLLOUT : 0)), 0};
        if (p.fd < 0)
            fail(what, PQerrorMessage(conn_));
        // Sleeps at most a second at a time and then looks at the deadline again: 2500 ms left
        // means polls of 1000, 1000 and about 500 ms. An interrupted poll simply goes round again.
        const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (n > 0)
            return;
        if (n < 0 && errno != EINTR)
            fail(what + ": cannot wait for the server", std::strerror(errno));
    }
}

void PgConnection::flushOutput(const std::string &what, std::chrono::steady_clock::time_point until)
{
    for (;;) {
        // 0 means all is sent, 1 that some output remains, -1 an error.
        const int rc = PQflush(conn_);
        if (rc == 0)
            return;
        if (rc < 0)
            fail(what, PQerrorMessage(conn_));
        waitSocket(true, what, until);
        if (PQconsumeInput(conn_) != 1)
            fail(what, PQerrorMessage(conn_));
    }
}

// The next result of the command in progress, or null when it is done.
pg_result *PgConnection::nextResult(const std::string &what, std::chrono::steady_clock::time_point until)
{
    // An unsent command would never be answered, so output goes first. Once PQisBusy is false,
    // PQgetResult returns without blocking; the caller owns what it returns.
    flushOutput(what, until);
    while (PQisBusy(conn_)) {
        waitSocket(false, what, until);
        if (PQconsumeInput(conn_) != 1)
            fail(what, PQerrorMessage(conn_));
    }
    return PQgetResult(conn_);
}

// Every result of the command, keeping the last: libpq ends a command with
// a null result, and the connection takes no new command before it.
PgResult PgConnection::lastResult(const std::string &what, std::chrono::steady_clock::time_point until)
{
    PgResult last;
    bool any = false;
    while (pg_result *r = nextResult(what, until)) {
        last = PgResult(r);
        any = true;
        const int status = PQresultStatus(r);
        // While a copy is open PQgetResult would return this same status again and again, so the
        // loop must stop here rather than wait for null.
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH)
            break;  // the caller goes on with the copy
    }
    if (!any)
        fail(what, PQerrorMessage(conn_));
    return last;
}

PgResult PgConnection::exec(std::string_view sql)
{
    ensureUsable();
    // The view need not end in a null byte, which libpq requires, hence the copy.
    const std::string statement(sql);
    const auto until = deadline();
    if (PQsendQuery(conn_, statement.c_str()) != 1)
        fail("query failed", PQerrorMessage(conn_));
    PgResult r = lastResult("query failed", until);
    const int status = PQresultStatus(r.get());
    // Rows or no rows are both success. An error status is neither, so it is compared with
    // PGRES_COMMAND_OK and fails in check.
    return check(r.release(), "query failed", status == PGRES_TUPLES_OK ? PGRES_TUPLES_OK : PGRES_COMMAND_OK);
}

void PgConnection::prepare(const char *name, std::string_view sql)
{
    ensureUsable();
    const std::string statement(sql);
    const std::string what = std::string("cannot prepare ") + name;
    const auto until = deadline();
    if (PQsendPrepare(conn_, name, statement.c_str(), 0, nullptr) != 1)
        fail(what, PQerrorMessage(conn_));
    check(lastResult(what, until).release(), what, PGRES_COMMAND_OK);
}

// The pointers lead into params, and libpq copies the values while queuing them. Null lengths and
// formats mean null-terminated text, so a parameter cannot be an SQL NULL here.
void PgConnection::sendPrepared(const char *name, const std::vector<std::string> &params, bool binaryResult,
                                const std::string &what)
{
    ensureUsable();
    std::vector<const char *> values;
    values.reserve(params.size());
    for (const std::string &p : params)
        values.push_back(p.c_str());
    if (PQsendQueryPrepared(conn_, name, static_cast<int>(values.size()), values.data(), nullptr, nullptr,
                            binaryResult ? 1 : 0) != 1)
        fail(what, PQerrorMessage(conn_));
}

PgResult PgConnection::run(const char *name, const std::vector<std::string> &params, bool binaryResult)
{
    const std::string what = std::string(name) + " failed";
    const auto until = deadline();
    sendPrepared(name, params, binaryResult, what);
    PgResult r = lastResult(what, until);
    const int status = PQresultStatus(r.get());
    return check(r.release(), what, status == PGRES_TUPLES_OK ? PGRES_TUPLES_OK : PGRES_COMMAND_OK);
}

void PgConnection::runByRow(const char *name, const std::vector<std::string> &params, bool binaryResult,
                            const std::function<void(PgResult &&row)> &onRow)
{
    const std::string what = std::string(name) + " failed";
    const auto until = deadline();
    sendPrepared(name, params, binaryResult, what);
    // Accepted only between sending the query and reading its first result. On refusal the results
    // are still drained, to leave the connection ready.
    if (PQsetSingleRowMode(conn_) != 1) {
        lastResult(what, until);
        fail(what + ": cannot read the rows one at a time", nullptr);
    }
    // The connection takes no new command before every result is read,
    // whatever went wrong.
    PgResult failed;
    std::exception_ptr thrown;
    bool done = false;
    // Three rows arrive as three PGRES_SINGLE_TUPLE results, then an empty PGRES_TUPLES_OK, then
    // null. onRow must not send commands on this connection, since its own statement is still in
    // progress.
    while (pg_result *r = nextResult(what, until)) {
        PgResult result(r);
        const int status = PQresultStatus(r);
        if (status == PGRES_SINGLE_TUPLE && !thrown && !failed.get()) {
            try {
                onRow(std::move(result));
            } catch (...) {
                // Held until the remaining rows are drained; it then takes precedence over a
                // server error.
                thrown = std::current_exception();
            }
        } else if (status == PGRES_TUPLES_OK) {
            done = true;
        } else if (status != PGRES_SINGLE_TUPLE && !failed.get()) {
            failed = std::move(result);
        }
    }
    if (thrown)
        std::rethrow_exception(thrown);
    if (failed.get())
        fail(what, PQresultErrorMessage(failed.get()));
    // Without the closing PGRES_TUPLES_OK the row set is incomplete, even if no error result came.
    if (!done)
        fail(what, PQerrorMessage(conn_));
}

void PgConnection::copyIn(std::string_view sql, const std::string &rows)
{
    ensureUsable();
    const std::string statement(sql);
    const auto until = deadline();
    if (PQsendQuery(conn_, statement.c_str()) != 1)
        fail("cannot start bulk load", PQerrorMessage(conn_));
    check(lastResult("cannot start bulk load", until).release(), "cannot start bulk load", PGRES_COPY_IN);
    // Chunks keep libpq's send buffer small for tracks of any length.
    constexpr size_t kChunk = 1 << 20;
    // Chunks may split a row, as COPY reads one continuous stream. 2.5 MiB goes out as 1, 1 and
    // 0.5 MiB; empty rows skip the loop and load nothing.
    for (size_t at = 0; at < rows.size();) {
        const size_t n = std::min(kChunk, rows.size() - at);
        const int rc = PQputCopyData(conn_, rows.data() + at, static_cast<int>(n));
        if (rc < 0)
            fail("bulk load failed", PQerrorMessage(conn_));
        // Nothing of the chunk was queued, so at stays put and the same chunk is offered again.
        if (rc == 0) {  // the send buffer is full: wait until the server takes more
            waitSocket(true, "bulk load failed", until);
            if (PQconsumeInput(conn_) != 1)
                fail("bulk load failed", PQerrorMessage(conn_));
            flushOutput("bulk load failed", until);
            continue;
        }
        at += n;
    }
    for (int rc; (rc = PQputCopyEnd(conn_, nullptr)) != 1;) {
        if (rc < 0)
            fail("bulk load failed", PQerrorMessage(conn_));
        waitSocket(true, "bulk load failed", until);
    }
    // The server's verdict on the rows, such as a malformed line or a violated constraint, comes
    // only with this result.
    check(lastResult("bulk load failed", until).release(), "bulk load failed", PGRES_COMMAND_OK);
}

PgTransaction::~PgTransaction()
{
    if (done_)
        return;
    // Must not throw from here; a lost connection rolls back by itself.
    try {
        // Also reached when COMMIT threw, as done_ is set only after it. On an abandoned
        // connection exec throws at once, without a second wait.
        c_.exec("ROLLBACK");
    } catch (const StoreError &) {
    }
}

} // namespace sonmark::index
