// Calls the C API the way a host does and checks every promise the header
// makes about a single call, so that the fuzzer and the robustness tests
// share one definition of "a correct call".
#pragma once

#include <compare>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "sonmark.h"

namespace sonmark_probe {

struct Record {
    uint16_t frame;
    uint32_t hash;

    // The order the header promises: frame as unsigned 16-bit, then hash.
    friend constexpr auto operator<=>(const Record&, const Record&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Record& r) {
        return os << "(" << r.frame << ", " << r.hash << ")";
    }
};

struct CallOutcome {
    int32_t bytes = 0;             // *outputBytes after the call
    std::vector<Record> records;   // the records written, in output order
    std::string problem;           // empty when the call kept its promises
};

// Capacity that can hold every record of a block of `count` samples (never
// below one record, so that an empty block still counts as a real call).
int32_t fullCapacity(int64_t count);

// ComputeSonmarks with a checked output buffer: bytes past the reported count
// must stay untouched, the count must be a multiple of 6 within capacity (or,
// for capacity <= 0, unchanged), and the records strictly ascending.
CallOutcome checkedCompute(Sonmarker* handle, const int16_t* samples, int32_t count,
                           int32_t capacity);

// The distinct records of `stream` fed to a fresh handle as one block.
std::vector<Record> oneBlockRecords(std::span<const int16_t> stream);

// Sorted, distinct union of the records of several calls.
std::vector<Record> distinctRecords(const std::vector<CallOutcome>& calls);

std::string describe(const std::vector<Record>& records, size_t limit = 8);

}  // namespace sonmark_probe
