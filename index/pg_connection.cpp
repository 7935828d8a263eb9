#include "index/pg_connection.h"

#include "index/connection_string.h"

#include <libpq-fe.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace sonmark::index {
namespace {

// libpq prints server notices on standard error by default; the tool
// keeps its output its own.
void ignoreNotice(void *, const char *) {}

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
    PQclear(r_);
}

PgResult &PgResult::operator=(PgResult &&other) noexcept
{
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
    return {PQgetvalue(r_, row, column), static_cast<size_t>(PQgetlength(r_, row, column))};
}

int64_t PgResult::integer(int row, int column) const
{
    return std::strtoll(PQgetvalue(r_, row, column), nullptr, 10);
}

double PgResult::real(int row, int column) const
{
    return std::strtod(PQgetvalue(r_, row, column), nullptr);
}

uint32_t PgResult::binaryInt4(int row, int column) const
{
    uint32_t v = 0;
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
    return static_cast<int64_t>((static_cast<uint64_t>(ntohl(hi)) << 32) | ntohl(lo));
}

int64_t PgResult::affectedRows() const
{
    return std::strtoll(PQcmdTuples(r_), nullptr, 10);
}

PgConnection::PgConnection(const std::string &connection, std::string display)
    : connection_(connection), display_(std::move(display))
{
    if (!isWellFormedConnection(connection))
        throw StoreError(display_ + ": malformed connection string (a postgresql:// URI or key=value pairs)");
    // Our defaults come first: the connection string's own settings win.
    const char *keys[] = {"application_name", "connect_timeout", "dbname", nullptr};
    const char *values[] = {"sonmark", "10", connection.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (!conn_)
        throw StoreError(display_ + ": cannot connect: out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
        const std::string message = trimmed(PQerrorMessage(conn_));
        PQfinish(conn_);
        conn_ = nullptr;
        throw StoreError(scrubPassword(display_ + ": cannot connect: " + message, connection_));
    }
    PQsetNoticeProcessor(conn_, ignoreNotice, nullptr);
}

PgConnection::~PgConnection()
{
    PQfinish(conn_);
}

void PgConnection::fail(const std::string &what, const char *serverMessage) const
{
    std::string message = display_ + ": " + what;
    const std::string server = trimmed(serverMessage);
    if (!server.empty())
        message += ": " + server;
    throw StoreError(scrubPassword(message, connection_));
}

PgResult PgConnection::check(pg_result *r, const std::string &what, int expected) const
{
    PgResult result(r);
    if (!r)
        fail(what, PQerrorMessage(conn_));
    if (PQresultStatus(r) != expected)
        fail(what, PQresultErrorMessage(r));
    return result;
}

PgResult PgConnection::exec(std::string_view sql)
{
    const std::string statement(sql);
    pg_result *r = PQexec(conn_, statement.c_str());
    const int status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    return check(r, "query failed", status == PGRES_TUPLES_OK ? PGRES_TUPLES_OK : PGRES_COMMAND_OK);
}

void PgConnection::prepare(const char *name, std::string_view sql)
{
    const std::string statement(sql);
    check(PQprepare(conn_, name, statement.c_str(), 0, nullptr), std::string("cannot prepare ") + name,
          PGRES_COMMAND_OK);
}

PgResult PgConnection::run(const char *name, const std::vector<std::string> &params, bool binaryResult)
{
    std::vector<const char *> values;
    values.reserve(params.size());
    for (const std::string &p : params)
        values.push_back(p.c_str());
    pg_result *r = PQexecPrepared(conn_, name, static_cast<int>(values.size()), values.data(), nullptr, nullptr,
                                  binaryResult ? 1 : 0);
    const int status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    return check(r, std::string(name) + " failed", status == PGRES_TUPLES_OK ? PGRES_TUPLES_OK : PGRES_COMMAND_OK);
}

void PgConnection::copyIn(std::string_view sql, const std::string &rows)
{
    const std::string statement(sql);
    check(PQexec(conn_, statement.c_str()), "cannot start bulk load", PGRES_COPY_IN);
    // Chunks keep libpq's send buffer small for tracks of any length.
    constexpr size_t kChunk = 1 << 20;
    for (size_t at = 0; at < rows.size(); at += kChunk) {
        const size_t n = std::min(kChunk, rows.size() - at);
        if (PQputCopyData(conn_, rows.data() + at, static_cast<int>(n)) != 1) {
            fail("bulk load failed", PQerrorMessage(conn_));
        }
    }
    if (PQputCopyEnd(conn_, nullptr) != 1)
        fail("bulk load failed", PQerrorMessage(conn_));
    pg_result *r = PQgetResult(conn_);
    // Drain first: libpq ends a command with a null result, and the
    // connection takes no new command before it.
    while (pg_result *extra = PQgetResult(conn_))
        PQclear(extra);
    check(r, "bulk load failed", PGRES_COMMAND_OK);
}

PgTransaction::~PgTransaction()
{
    if (done_)
        return;
    // Must not throw from here; a lost connection rolls back by itself.
    try {
        c_.exec("ROLLBACK");
    } catch (const StoreError &) {
    }
}

} // namespace sonmark::index
