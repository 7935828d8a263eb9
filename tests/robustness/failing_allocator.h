// A replacement for the global allocation functions that can make the N-th
// allocation fail. Linked into a test executable, it also serves the shared
// library, whose calls to operator new bind to the executable's definition.
// Single-threaded use only.
#pragma once

#include <cstdint>

namespace failing_allocator {

// From now on count allocations; the one numbered failAt (from 1) fails, and
// with `persistent` every one after it too. failAt 0 only counts.
void arm(int64_t failAt, bool persistent = false);
void disarm();

// Stop and restart counting (and failing) without forgetting the count, so
// that the test's own allocations between library calls are left out.
void pause();
void resume();

int64_t allocationsSinceArm();
bool failedThrowing();   // a throwing operator new failed since arm
bool failedNothrow();    // a nothrow operator new returned NULL since arm

}  // namespace failing_allocator
