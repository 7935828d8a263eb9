/*
 * Resolves a --db location to a PostgreSQL connection string and makes the text that may be shown
 * of one. resolveConnection() reads env:NAME from the environment; the functions that look inside
 * a string go through parseConnection(), which leaves the syntax to libpq. No state is kept, so an
 * env: location is looked up again at each call.
 */
#include "index/connection_string.h"

#include "index/fingerprint_store.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <map>

namespace sonmark::index {
namespace {

constexpr std::string_view kEnvPrefix = "env:";

// compare() clamps the count to the string's length, so a location shorter than the prefix
// compares unequal instead of reading past its end.
bool startsWith(const std::string &s, std::string_view prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The keywords libpq makes of a connection string (URI or key=value), or
// an empty map when it cannot parse it. libpq's own parse error is not kept:
// it may quote the string.
std::map<std::string, std::string> parseConnection(const std::string &connection)
{
    std::map<std::string, std::string> out;
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(connection.c_str(), &error);
    // On failure libpq allocates the message and the caller must free it; otherwise the pointer
    // stays null, which PQfreemem accepts.
    PQfreemem(error);
    if (!options)
        return out;
    // The array ends at an entry with a null keyword. Keywords the string does not set have a null
    // value and are left out, so a string that sets nothing gives an empty map too.
    for (PQconninfoOption *o = options; o->keyword; ++o)
        if (o->val && *o->val)
            out[o->keyword] = o->val;
    PQconninfoFree(options);
    return out;
}

std::string describe(const std::string &connection)
{
    const auto keys = parseConnection(connection);
    if (keys.empty())
        return "postgresql://(malformed connection string)";
    const auto get = [&](const char *k) {
        const auto it = keys.find(k);
        return it == keys.end() ? std::string() : it->second;
    };
    std::string out = "postgresql://";
    if (!get("user").empty())
        out += get("user") + "@";
    out += get("host").empty() ? get("hostaddr") : get("host");
    if (!get("port").empty())
        out += ":" + get("port");
    if (!get("dbname").empty())
        out += "/" + get("dbname");
    return out;
}

} // namespace

bool isWellFormedConnection(const std::string &connection)
{
    return !parseConnection(connection).empty();
}

std::string resolveConnection(const std::string &location)
{
    if (!startsWith(location, kEnvPrefix))
        return location;
    const std::string name = location.substr(kEnvPrefix.size());
    // A bare "env:" names no variable; it takes the same error path as an unset one.
    const char *value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (!value || !*value)
        throw StoreError(location + ": the environment variable " + (name.empty() ? "(none named)" : name) +
                         " holds no connection string");
    return value;
}

std::string redactedConnection(const std::string &location)
{
    if (!isPostgresLocation(location))
        return location;
    if (startsWith(location, kEnvPrefix)) {
        // Unlike in resolveConnection(), an unset or empty variable is no error here: the location
        // comes back alone, without the parentheses.
        const char *value = std::getenv(location.substr(kEnvPrefix.size()).c_str());
        return value && *value ? location + " (" + describe(value) + ")" : location;
    }
    return describe(location);
}

std::string scrubPassword(std::string text, const std::string &connection)
{
    const auto keys = parseConnection(connection);
    const auto it = keys.find("password");
    if (it == keys.end() || it->second.empty())
        return text;
    for (size_t at; (at = text.find(it->second)) != std::string::npos;)
        text.replace(at, it->second.size(), "***");
    return text;
}

} // namespace sonmark::index
