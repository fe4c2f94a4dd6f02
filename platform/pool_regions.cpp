// Regions come from batches of 16, mapped at once and aligned to the batch
// size, so that the batch of an address is found by masking. A batch is
// handed out region by region through one atomic word: the batch's base
// with the count of regions already taken in its low bits.
//
// The registry has one bit per batch, in windows of 4 GiB of address space:
// a small open-addressed table keyed by the address's bits above 32, each
// entry with a bitmap of the 4096 batches of its window. Entries and bits
// are only ever added (but for a batch that lost the race to be current,
// removed before anyone could hold an address in it), so readers need no
// lock.
#include "platform/pool_regions.h"

#include <atomic>

#include <pthread.h>
#include <sys/mman.h>

namespace quilan::detail {
namespace {

constexpr size_t kBatchRegions = 16;
constexpr size_t kBatch = kBatchRegions * kRegion;  // 1 MiB
static_assert(kBatchRegions < kRegion, "the taken count fits below the batch base");

constexpr unsigned kWindowShift = 32;
constexpr size_t kWindowBatches = size_t(1) << (kWindowShift - 20);
static_assert(kBatch == size_t(1) << 20, "a batch index is the address shifted by 20");
constexpr size_t kWindows = 64;

struct window {
    std::atomic<uint64_t> key;  // the address's bits above 32, plus 1; 0 while unused
    std::atomic<uint64_t> bits[kWindowBatches / 64];
};

window g_windows[kWindows];

// The window of address a; with `add`, claimed when there is none yet.
// Null when there is none (or, with `add`, when the table is full).
window *window_of(uint64_t a, bool add)
{
    const uint64_t key = (a >> kWindowShift) + 1;
    size_t i = static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> 58);  // 6 bits: 64 entries
    for (size_t n = 0; n < kWindows; ++n, i = (i + 1) % kWindows) {
        window &w = g_windows[i];
        uint64_t k = w.key.load(std::memory_order_acquire);
        if (k == 0) {
            if (!add)
                return nullptr;
            if (w.key.compare_exchange_strong(k, key, std::memory_order_acq_rel,
                                              std::memory_order_acquire))
                return &w;
            // k now holds the key another thread put there
        }
        if (k == key)
            return &w;
    }
    return nullptr;
}

inline size_t batch_index(uint64_t a) { return (a >> 20) & (kWindowBatches - 1); }

bool mark_batch(const char *b, bool on)
{
    const auto a = reinterpret_cast<uint64_t>(b);
    window *w = window_of(a, on);
    if (!w)
        return false;
    const size_t i = batch_index(a);
    const uint64_t bit = uint64_t(1) << (i % 64);
    if (on)
        w->bits[i / 64].fetch_or(bit, std::memory_order_release);
    else
        w->bits[i / 64].fetch_and(~bit, std::memory_order_release);
    return true;
}

// A fresh batch, aligned to its size and registered; null when none can be
// mapped or registered.
char *map_batch()
{
    void *m = mmap(nullptr, 2 * kBatch, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    char *start = static_cast<char *>(m);
    const auto a = reinterpret_cast<uintptr_t>(start);
    char *b = start + ((kBatch - a % kBatch) % kBatch);
    if (b > start)
        munmap(start, static_cast<size_t>(b - start));
    if (b + kBatch < start + 2 * kBatch)
        munmap(b + kBatch, static_cast<size_t>(start + 2 * kBatch - (b + kBatch)));
    if (!mark_batch(b, true)) {
        munmap(b, kBatch);
        return nullptr;
    }
    return b;
}

std::atomic<uintptr_t> g_batch{0};  // the current batch | regions taken from it
pthread_mutex_t g_map_lock = PTHREAD_MUTEX_INITIALIZER;  // held while a batch is mapped

// A fork while another thread maps a batch would leave the child's lock
// held for good: the lock is held across fork instead.
void hold_map_lock() { pthread_mutex_lock(&g_map_lock); }
void free_map_lock() { pthread_mutex_unlock(&g_map_lock); }
[[maybe_unused]] const int g_fork_guard =
    pthread_atfork(hold_map_lock, free_map_lock, free_map_lock);

}  // namespace

char *region_new() noexcept
{
    uintptr_t v = g_batch.load(std::memory_order_acquire);
    for (;;) {
        const uintptr_t taken = v % kBatch;
        if (v && taken < kBatchRegions) {
            if (g_batch.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel,
                                              std::memory_order_acquire))
                return reinterpret_cast<char *>(v - taken) + taken * kRegion;
            continue;
        }
        // One thread at a time maps the next batch; the others, once it is
        // there, take from it rather than each mapping one of its own.
        pthread_mutex_lock(&g_map_lock);
        v = g_batch.load(std::memory_order_acquire);
        if (v && v % kBatch < kBatchRegions) {
            pthread_mutex_unlock(&g_map_lock);
            continue;
        }
        char *b = map_batch();
        if (b)
            g_batch.store(reinterpret_cast<uintptr_t>(b) + 1, std::memory_order_release);
        pthread_mutex_unlock(&g_map_lock);
        return b;
    }
}

bool region_holds(const void *p) noexcept
{
    const auto a = reinterpret_cast<uint64_t>(p);
    const window *w = window_of(a, false);
    if (!w)
        return false;
    const size_t i = batch_index(a);
    return (w->bits[i / 64].load(std::memory_order_acquire) >> (i % 64)) & 1;
}

}  // namespace quilan::detail
