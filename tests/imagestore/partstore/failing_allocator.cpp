/*
 * Replaces the global operator new and delete with malloc/free forms that consult one shared
 * counter. FailAt clears the state, sets the target and only then turns counting on. Each
 * allocation made while counting takes the next index. The index equal to the target fails, and
 * later ones fail too under FromThereOn. Stop turns counting off and reports whether any
 * allocation failed.
 */
#include "tests/imagestore/partstore/failing_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long> gNext{0};
// -1 means no allocation fails; allocations are only counted.
std::atomic<long> gFailAt{-1};
std::atomic<bool> gFromThereOn{false};
std::atomic<bool> gFailed{false};

// Example: FailAt(2, Once) lets allocations 0 and 1 through, fails 2 and lets 3 on through; under
// FromThereOn, 3 on fail too.
bool FailsNow() {
    if (!gCounting.load(std::memory_order_acquire)) {
        return false;
    }
    const long k = gNext.fetch_add(1, std::memory_order_relaxed);
    const long at = gFailAt.load(std::memory_order_relaxed);
    if (at < 0 || k < at || (k > at && !gFromThereOn.load(std::memory_order_relaxed))) {
        return false;
    }
    gFailed.store(true, std::memory_order_relaxed);
    return true;
}

void* Allocate(std::size_t size) {
    if (FailsNow()) {
        throw std::bad_alloc();
    }
    // A zero size still gets one byte, so the call returns a distinct non-null pointer; a real
    // malloc failure also throws.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t size) noexcept {
    return FailsNow() ? nullptr : std::malloc(size == 0 ? 1 : size);
}

} // namespace

namespace kwtest::alloc {

void FailAt(long n, Failing how) {
    gCounting.store(false);
    gNext.store(0);
    gFailAt.store(n);
    gFromThereOn.store(how == Failing::FromThereOn);
    gFailed.store(false);
    // Set last with release, so a thread that sees counting on through the acquire load also sees
    // the reset counter and target.
    gCounting.store(true, std::memory_order_release);
}

bool Stop() {
    gCounting.store(false);
    gFailAt.store(-1);
    // The counter is left as it is, so Counted still reports the count after Stop.
    return gFailed.load();
}

long Counted() {
    return gNext.load();
}

} // namespace kwtest::alloc

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateOrNull(size);
}
// Every form frees with free, since all memory here comes from malloc.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
// Called when a constructor throws inside a nothrow new.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
