// Order-sensitive digest of output records, so that two runs can be checked
// to have written exactly the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sonmark::bench {

struct RecordDigest {
    uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    int64_t records = 0;

    void add(const unsigned char* bytes, size_t count) {
        for (size_t k = 0; k < count; ++k) hash = (hash ^ bytes[k]) * 1099511628211ULL;
        records += static_cast<int64_t>(count / 6);
    }
    friend bool operator==(const RecordDigest&, const RecordDigest&) = default;
};

}  // namespace sonmark::bench
