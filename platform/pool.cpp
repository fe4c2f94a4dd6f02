// The default memory pool: thread-safe size-class blocks (pool_blocks.h)
// with a counter of allocations and a one-shot failure seam for
// allocation-failure tests.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/pool_blocks.h"
#include "platform/pool_seam.h"
#include "platform/support.h"

namespace quilan::detail {
alignas(64) std::atomic<long> g_pool_fail_countdown{0};
}  // namespace quilan::detail

struct mempool {
    std::atomic<bool> shut_down{false};
};

namespace quilan::detail {
namespace {

mempool g_default_pool;

// The allocation counter is kept per thread, so that threads allocating at
// once never share a written cache line; a reader sums the live counters
// and what finished threads left behind.
struct alignas(64) alloc_counter {
    std::atomic<long> count{0};
    std::atomic<bool> in_use{false};
    alloc_counter *next = nullptr;
};

std::atomic<alloc_counter *> g_counters{nullptr};
std::atomic<long> g_retired_count{0};

alloc_counter *claim_counter() noexcept
{
    // Counters in use are passed over by a plain read: with many threads
    // starting at once, an exchange on each would make every start wait on
    // all the others' cache lines.
    for (alloc_counter *c = g_counters.load(std::memory_order_acquire); c; c = c->next) {
        bool free_slot = false;
        if (!c->in_use.load(std::memory_order_relaxed) &&
            c->in_use.compare_exchange_strong(free_slot, true, std::memory_order_acq_rel))
            return c;
    }
    auto *c = new (std::nothrow) alloc_counter;
    if (!c)
        return nullptr;
    c->in_use.store(true, std::memory_order_relaxed);
    alloc_counter *head = g_counters.load(std::memory_order_relaxed);
    do {
        c->next = head;
    } while (!g_counters.compare_exchange_weak(head, c, std::memory_order_release,
                                               std::memory_order_relaxed));
    return c;
}

// Constant-initialised, so reading it needs no per-access guard; the holder
// (with its exit hook) is touched once per thread only.
thread_local alloc_counter *t_counter = nullptr;
thread_local bool t_counter_gone = false;

// This thread's counter; handed back, its count retired, at thread exit.
struct counter_holder {
    alloc_counter *counter = nullptr;
    ~counter_holder()
    {
        if (!counter)
            return;
        g_retired_count.fetch_add(counter->count.exchange(0, std::memory_order_relaxed),
                                  std::memory_order_relaxed);
        counter->in_use.store(false, std::memory_order_release);
        counter = nullptr;
        t_counter = nullptr;
        t_counter_gone = true;
    }
};

thread_local counter_holder t_holder;

__attribute__((noinline)) alloc_counter *attach_counter() noexcept
{
    if (t_counter_gone)
        return nullptr;
    t_holder.counter = claim_counter();
    t_counter = t_holder.counter;
    return t_counter;
}

inline void count_allocation() noexcept
{
    alloc_counter *c = t_counter;
    if (__builtin_expect(c == nullptr, 0) && !(c = attach_counter())) {
        g_retired_count.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Only this thread writes its counter: a plain load and store suffice.
    c->count.store(c->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

long total_allocations() noexcept
{
    long n = g_retired_count.load(std::memory_order_relaxed);
    for (alloc_counter *c = g_counters.load(std::memory_order_acquire); c; c = c->next)
        n += c->count.load(std::memory_order_relaxed);
    return n;
}

// Counts one allocation and tells whether it is the one chosen to fail.
inline bool allocation_fails() noexcept
{
    count_allocation();
    long left = g_pool_fail_countdown.load(std::memory_order_relaxed);
    if (__builtin_expect(left == 0, 1))
        return false;
    while (left > 0) {
        if (g_pool_fail_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return left == 1;
    }
    return false;
}

inline void *no_memory() noexcept
{
    errno = ENOMEM;
    return nullptr;
}

}  // namespace

bool pool_charge_allocation() noexcept { return allocation_fails(); }

void pool_count_allocations(long n) noexcept
{
    alloc_counter *c = t_counter;
    if (!c && !(c = attach_counter())) {
        g_retired_count.fetch_add(n, std::memory_order_relaxed);
        return;
    }
    c->count.store(c->count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace quilan::detail

using namespace quilan::detail;

extern "C" {

mempool_t *mempool_default(void) { return &g_default_pool; }

void *mempool_alloc(mempool_t *, size_t size)
{
    if (allocation_fails())
        return no_memory();
    void *p = block_alloc(size);
    return p ? p : no_memory();
}

void *mempool_zalloc(mempool_t *, size_t size)
{
    if (allocation_fails())
        return no_memory();
    void *p = block_zalloc(size);
    return p ? p : no_memory();
}

void *mempool_realloc(mempool_t *, void *ptr, size_t size)
{
    if (allocation_fails())
        return no_memory();
    void *p = ptr ? block_realloc(ptr, size) : block_alloc(size);
    return p ? p : no_memory();
}

char *mempool_strdup(mempool_t *, const char *s)
{
    if (!s) {
        errno = EINVAL;
        return nullptr;
    }
    if (allocation_fails())
        return static_cast<char *>(no_memory());
    size_t n = std::strlen(s) + 1;
    char *p = static_cast<char *>(block_alloc(n));
    if (!p)
        return static_cast<char *>(no_memory());
    std::memcpy(p, s, n);
    return p;
}

void mempool_free(mempool_t *, void *ptr)
{
    if (ptr)
        block_free(ptr);
}

void mempool_default_free(void *ptr)
{
    if (ptr)
        block_free(ptr);
}

size_t mempool_trim(void) { return block_trim(); }

// Only marks the pool: blocks still held are released normally later.
void mempool_shutdown(void) { g_default_pool.shut_down.store(true, std::memory_order_relaxed); }

void mempool_fail_at(long n)
{
    g_pool_fail_countdown.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

long mempool_alloc_count(void) { return total_allocations(); }

}  // extern "C"
