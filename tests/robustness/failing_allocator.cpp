/*
 * Replaces the global operator new and delete so that a chosen allocation can fail on demand. Each
 * form of new goes through allocateOrThrow or allocateOrNull, which ask shouldFail first and reach
 * the C heap only if it says no. The count and flags are plain unsynchronised globals, reset by
 * arm and read back through the accessors.
 */
#include "failing_allocator.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace failing_allocator {

namespace {

// Constant initial values are in place before any dynamic initialiser runs, so allocations made
// during start-up find the allocator disarmed.
bool armed = false;
bool keepFailing = false;
int64_t failAtCount = 0;
int64_t seen = 0;
bool throwingFailure = false;
bool nothrowFailure = false;

// Decides the fate of one allocation.
bool shouldFail() {
    if (!armed) return false;
    ++seen;
    // With failAtCount 3 only the third counted allocation fails; with keepFailing the fourth and
    // later ones fail too.
    return failAtCount > 0 && (seen == failAtCount || (keepFailing && seen > failAtCount));
}

void* allocate(std::size_t size, std::size_t alignment) {
    // malloc(0) may return null, which allocateOrThrow would take for exhaustion.
    size = size == 0 ? 1 : size;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes
    // at alignment 64 become 163 / 64 * 64 = 128.
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
    if (shouldFail()) {
        throwingFailure = true;
        throw std::bad_alloc();
    }
    void* p = allocate(size, alignment);
    // Real exhaustion throws as well but leaves throwingFailure unset, so that flag reports
    // injected failures only.
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* allocateOrNull(std::size_t size, std::size_t alignment) noexcept {
    if (shouldFail()) {
        nothrowFailure = true;
        return nullptr;
    }
    return allocate(size, alignment);
}

}  // namespace

void arm(int64_t failAt, bool persistent) {
    failAtCount = failAt;
    keepFailing = persistent;
    seen = 0;
    throwingFailure = false;
    nothrowFailure = false;
    armed = true;
}

// The count and both flags stay readable until the next arm.
void disarm() { armed = false; }
void pause() { armed = false; }
void resume() { armed = true; }
int64_t allocationsSinceArm() { return seen; }
bool failedThrowing() { return throwingFailure; }
bool failedNothrow() { return nothrowFailure; }

}  // namespace failing_allocator

using failing_allocator::allocateOrNull;
using failing_allocator::allocateOrThrow;
constexpr std::size_t kPlain = alignof(std::max_align_t);

void* operator new(std::size_t n) { return allocateOrThrow(n, kPlain); }
void* operator new[](std::size_t n) { return allocateOrThrow(n, kPlain); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocateOrNull(n, kPlain); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocateOrNull(n, kPlain); }
void* operator new(std::size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateOrNull(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateOrNull(n, static_cast<std::size_t>(a));
}

// Memory from malloc and from aligned_alloc both goes back through free, so the delete forms can
// ignore size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
