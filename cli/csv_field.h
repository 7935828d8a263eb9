// One CSV field with RFC 4180 quoting, always applied so that any text
// (paths, tags) stays one field.
#pragma once

#include <string>

namespace sonmark::cli {

inline std::string csvField(const std::string& field) {
    std::string q = "\"";
    for (char c : field) {
        if (c == '"') q.push_back('"');
        q.push_back(c);
    }
    q.push_back('"');
    return q;
}

}  // namespace sonmark::cli
