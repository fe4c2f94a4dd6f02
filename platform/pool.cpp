// The default memory pool: a thread-safe veneer over malloc with a counter
// of allocations and a one-shot failure seam for allocation-failure tests.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/support.h"

struct mempool {
    std::atomic<bool> shut_down{false};
};

namespace quilan::detail {
namespace {

mempool g_default_pool;
std::atomic<long> g_alloc_count{0};
// Allocations left before the one that fails; 0 when the seam is off.
std::atomic<long> g_fail_countdown{0};

// Counts one allocation and tells whether it is the one chosen to fail.
inline bool allocation_fails() noexcept {
    g_alloc_count.fetch_add(1, std::memory_order_relaxed);
    long left = g_fail_countdown.load(std::memory_order_relaxed);
    if (__builtin_expect(left == 0, 1))
        return false;
    while (left > 0) {
        if (g_fail_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return left == 1;
    }
    return false;
}

inline void *no_memory() noexcept {
    errno = ENOMEM;
    return nullptr;
}

}  // namespace
}  // namespace quilan::detail

using namespace quilan::detail;

extern "C" {

mempool_t *mempool_default(void) { return &g_default_pool; }

void *mempool_alloc(mempool_t *, size_t size) {
    if (allocation_fails())
        return no_memory();
    void *p = std::malloc(size ? size : 1);
    return p ? p : no_memory();
}

void *mempool_zalloc(mempool_t *, size_t size) {
    if (allocation_fails())
        return no_memory();
    void *p = std::calloc(1, size ? size : 1);
    return p ? p : no_memory();
}

void *mempool_realloc(mempool_t *, void *ptr, size_t size) {
    if (allocation_fails())
        return no_memory();
    void *p = std::realloc(ptr, size ? size : 1);
    return p ? p : no_memory();
}

char *mempool_strdup(mempool_t *, const char *s) {
    if (!s) {
        errno = EINVAL;
        return nullptr;
    }
    if (allocation_fails())
        return static_cast<char *>(no_memory());
    size_t n = std::strlen(s) + 1;
    char *p = static_cast<char *>(std::malloc(n));
    if (!p)
        return static_cast<char *>(no_memory());
    std::memcpy(p, s, n);
    return p;
}

void mempool_free(mempool_t *, void *ptr) { std::free(ptr); }

void mempool_default_free(void *ptr) { std::free(ptr); }

// Only marks the pool: blocks still held are released normally later.
void mempool_shutdown(void) { g_default_pool.shut_down.store(true, std::memory_order_relaxed); }

void mempool_fail_at(long n) { g_fail_countdown.store(n > 0 ? n : 0, std::memory_order_relaxed); }

long mempool_alloc_count(void) { return g_alloc_count.load(std::memory_order_relaxed); }

}  // extern "C"
