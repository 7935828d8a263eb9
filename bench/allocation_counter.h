// Counts the heap allocations of this process: the program replaces the
// global operator new, which the library's own allocations go through too.
#pragma once

#include <cstdint>

namespace sonmark::bench {

int64_t heapAllocations();

}  // namespace sonmark::bench
