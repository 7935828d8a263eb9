/*
 * Tells a server location from a path by its prefix alone, matching case exactly.
 */
#include "index/store_location.h"

namespace sonmark::index {

bool isPostgresLocation(const std::string &location)
{
    for (const char *prefix : {"postgresql://", "postgres://", "env:"})
        if (location.rfind(prefix, 0) == 0)
            return true;
    return false;
}

}  // namespace sonmark::index
