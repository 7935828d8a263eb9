// A fresh, empty PostgreSQL database for one test, dropped afterwards, on
// the server named by the environment variable SONMARK_TEST_POSTGRES (a
// libpq connection string of a role that may create databases). Without
// the variable there is no server: available() is false and tests skip.
#ifndef SONMARK_INDEX_TESTS_POSTGRES_TEST_DATABASE_H
#define SONMARK_INDEX_TESTS_POSTGRES_TEST_DATABASE_H

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonmark::index::testing {

inline constexpr const char *kPostgresTestVariable = "SONMARK_TEST_POSTGRES";
inline constexpr const char *kPostgresSkipMessage =
    "no PostgreSQL server: set SONMARK_TEST_POSTGRES to a connection string (scripts/with_postgres.sh does)";

class PostgresTestDatabase {
public:
    // variable: the environment variable naming the server.
    explicit PostgresTestDatabase(const char *variable = kPostgresTestVariable)
    {
        const char *admin = std::getenv(variable);
        if (!admin || !*admin)
            return;
        admin_ = admin;
        static std::atomic<int> counter{0};
        name_ = "sonmark_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        execAdmin("DROP DATABASE IF EXISTS " + name_);
        execAdmin("CREATE DATABASE " + name_ + " TEMPLATE template0");
    }
    ~PostgresTestDatabase()
    {
        if (name_.empty())
            return;
        try {
            execAdmin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (const std::exception &) {
        }
    }
    PostgresTestDatabase(const PostgresTestDatabase &) = delete;
    PostgresTestDatabase &operator=(const PostgresTestDatabase &) = delete;

    bool available() const { return !name_.empty(); }

    // The new database as a postgresql:// URI: the server's settings as
    // query parameters, dbname replaced.
    std::string uri() const
    {
        std::map<std::string, std::string> keys;
        char *error = nullptr;
        PQconninfoOption *options = PQconninfoParse(admin_.c_str(), &error);
        PQfreemem(error);
        if (!options)
            throw std::runtime_error(std::string(kPostgresTestVariable) + " is not a connection string");
        for (PQconninfoOption *o = options; o->keyword; ++o)
            if (o->val && *o->val)
                keys[o->keyword] = o->val;
        PQconninfoFree(options);
        keys["dbname"] = name_;
        std::string out = "postgresql://?";
        for (const auto &[k, v] : keys) {
            if (out.back() != '?')
                out += '&';
            out += k + "=" + percentEncoded(v);
        }
        return out;
    }

    // Runs SQL inside the test database (to damage it on purpose).
    void execInside(const std::string &sql) const { exec(uri(), sql); }
    // The first column of every row of a query inside the test database.
    std::vector<std::string> valuesInside(const std::string &sql) const { return query(uri(), sql); }

    // The server processes serving the tool's connections to the test
    // database (to stop one, or to cut it off).
    std::vector<int> toolBackends() const
    {
        std::vector<int> out;
        for (const std::string &v : queryAdmin("SELECT pid FROM pg_stat_activity WHERE datname = '" + name_ +
                                               "' AND application_name = 'sonmark'"))
            out.push_back(std::stoi(v));
        return out;
    }
    void terminateToolBackends() const
    {
        queryAdmin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name_ +
                   "' AND application_name = 'sonmark'");
    }

private:
    static std::string percentEncoded(const std::string &v)
    {
        std::string out;
        for (const unsigned char c : v) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/') {
                out += static_cast<char>(c);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        return out;
    }

    static void exec(const std::string &connection, const std::string &sql)
    {
        PGconn *c = PQconnectdb(connection.c_str());
        if (PQstatus(c) != CONNECTION_OK) {
            const std::string message = PQerrorMessage(c);
            PQfinish(c);
            throw std::runtime_error("test server: " + message);
        }
        PGresult *r = PQexec(c, sql.c_str());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        const std::string message = PQresultErrorMessage(r);
        PQclear(r);
        PQfinish(c);
        if (!ok)
            throw std::runtime_error("test server: " + sql + ": " + message);
    }

    void execAdmin(const std::string &sql) const { exec(admin_, sql); }

    // The first column of every row.
    std::vector<std::string> queryAdmin(const std::string &sql) const { return query(admin_, sql); }

    static std::vector<std::string> query(const std::string &connection, const std::string &sql)
    {
        PGconn *c = PQconnectdb(connection.c_str());
        std::vector<std::string> out;
        if (PQstatus(c) == CONNECTION_OK) {
            PGresult *r = PQexec(c, sql.c_str());
            if (PQresultStatus(r) == PGRES_TUPLES_OK)
                for (int i = 0; i < PQntuples(r); ++i)
                    out.push_back(PQgetvalue(r, i, 0));
            PQclear(r);
        }
        PQfinish(c);
        return out;
    }

    std::string admin_;
    std::string name_;
};

} // namespace sonmark::index::testing

#endif
