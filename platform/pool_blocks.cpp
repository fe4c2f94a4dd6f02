// Size-class blocks with per-thread free lists (see pool_blocks.h).
//
// A small block is a slot of a class size (a multiple of 16); the slot's
// first 8 bytes hold the header, the caller gets the rest. Slots are carved
// from 64 KiB regions at offset 8, so the caller's pointer is 16-byte
// aligned. A freed slot joins the freeing thread's list of its class; a list
// grown past its bound, or left by an exiting thread, moves whole to a
// shared stack, from which any thread takes before carving new slots.
// Regions are kept for the process's life, linked so that they stay
// reachable.
#include "platform/pool_blocks.h"
#include "platform/owned.h"
#include "platform/sanitizer.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

#if QN_ASAN
#define QN_POOL_PLAIN 1
#endif

namespace quilan::detail {
namespace {

struct header {
    uint32_t cls;    // size class, or kLarge
    uint32_t magic;  // kMagic: tells a pool block from a foreign pointer
};
static_assert(sizeof(header) == 8, "the header is one word");

constexpr uint32_t kMagic = 0x716e706cu;
constexpr uint32_t kLarge = 0xffffffffu;
constexpr uint32_t kEmbedded = 0x80000000u;  // with the text's size in the low bits
constexpr size_t kLargeOffset = 16;  // keeps large blocks 16-byte aligned

inline header *header_of(const void *p)
{
    return reinterpret_cast<header *>(const_cast<char *>(static_cast<const char *>(p)) - 8);
}

[[noreturn]] void foreign_block()
{
    static const char msg[] = "quilan: a block not from the default pool was given back to it\n";
    (void)!write(2, msg, sizeof msg - 1);
    std::abort();
}

inline header *checked_header(const void *p)
{
    header *h = header_of(p);
    if (__builtin_expect(h->magic != kMagic, 0))
        foreign_block();
    return h;
}

void *large_alloc(size_t size, bool zero)
{
    if (size > SIZE_MAX - kLargeOffset)
        return nullptr;
    char *base = static_cast<char *>(zero ? std::calloc(1, size + kLargeOffset)
                                          : std::malloc(size + kLargeOffset));
    if (!base)
        return nullptr;
    char *p = base + kLargeOffset;
    *header_of(p) = header{kLarge, kMagic};
    return p;
}

inline char *large_base(void *p) { return static_cast<char *>(p) - kLargeOffset; }

// Slot sizes of the small classes, header included.
constexpr uint32_t kSlot[] = {16, 32, 48, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512};

// Bytes usable in a small or embedded block.
inline size_t usable_size(const header *h)
{
    return (h->cls & kEmbedded) ? (h->cls & ~kEmbedded) : kSlot[h->cls] - 8;
}

}  // namespace

#ifndef QN_POOL_PLAIN

namespace {

constexpr size_t kClasses = sizeof kSlot / sizeof kSlot[0];
constexpr size_t kSmallMax = 512 - 8;

constexpr size_t kRegion = 64 * 1024;
// A thread keeps up to this many bytes of free slots per class.
constexpr size_t kKeepBytes = 256 * 1024;

// The class for each 16-byte step k: the smallest slot of at least 16 k
// bytes. A request of n bytes needs a slot of n + 8, so its step is
// ceil((n + 8) / 16).
struct class_table {
    uint8_t of[(kSmallMax + 8) / 16 + 1];
    constexpr class_table() : of{}
    {
        size_t c = 0;
        for (size_t k = 0; k < sizeof of; ++k) {
            while (kSlot[c] < k * 16)
                ++c;
            of[k] = static_cast<uint8_t>(c);
        }
    }
};
constexpr class_table kClassOf;

inline uint32_t class_of(size_t n) { return kClassOf.of[(n + 8 + 15) / 16]; }

struct free_slot {
    free_slot *next;        // next slot of the list
    free_slot *next_batch;  // on the shared stack: the next list
};

static_mutex g_lock;
free_slot *g_shared[kClasses];  // stacks of lists, linked by next_batch
void *g_regions;                // every region, linked through its first word

// A fork while another thread holds the lock would leave the child's copy
// locked for good: the lock is held across fork, as the C library does with
// its own.
struct fork_guard {
    fork_guard()
    {
        pthread_atfork([] { g_lock.lock(); }, [] { g_lock.unlock(); }, [] { g_lock.unlock(); });
    }
};
fork_guard g_fork_guard;

void share(uint32_t c, free_slot *list)
{
    mutex_hold guard(g_lock);
    list->next_batch = g_shared[c];
    g_shared[c] = list;
}

free_slot *take_shared(uint32_t c)
{
    mutex_hold guard(g_lock);
    free_slot *list = g_shared[c];
    if (list)
        g_shared[c] = list->next_batch;
    return list;
}

char *new_region()
{
    auto *r = static_cast<char *>(std::malloc(kRegion));
    if (!r)
        return nullptr;
    mutex_hold guard(g_lock);
    *reinterpret_cast<void **>(r) = g_regions;
    g_regions = r;
    return r;
}

// The per-thread lists are a plain struct without a destructor, so that
// they stay valid for the whole of the thread's exit; a separate
// thread-local object hands them to the other threads when the thread ends
// and marks them dead. After that the thread's small blocks come from
// malloc and its frees go straight to the shared stacks.
struct thread_cache {
    free_slot *head[kClasses];
    uint32_t count[kClasses];  // about the length of each list
    char *carve;               // unused part of the last region
    size_t carve_left;
    void *flush_token;  // set once the exit hand-over is registered
    bool dead;          // the exit hand-over has run
};

// Free slots a thread keeps per class, as a table: no division per free.
struct keep_table {
    uint32_t of[kClasses];
    constexpr keep_table() : of{}
    {
        for (size_t c = 0; c < kClasses; ++c)
            of[c] = uint32_t(kKeepBytes / kSlot[c]);
    }
};
constexpr keep_table kKeep;

inline uint32_t keep_limit(uint32_t c) { return kKeep.of[c]; }

thread_local thread_cache t_cache;  // zero-initialised, never destroyed

struct cache_flush {
    ~cache_flush()
    {
        thread_cache &tc = t_cache;
        for (uint32_t c = 0; c < kClasses; ++c) {
            if (tc.head[c])
                share(c, tc.head[c]);
            tc.head[c] = nullptr;
            tc.count[c] = 0;
        }
        tc.dead = true;
    }
};

thread_local cache_flush t_flush;

inline thread_cache &cache()
{
    thread_cache &tc = t_cache;
    if (__builtin_expect(!tc.flush_token, 0) && !tc.dead)
        tc.flush_token = &t_flush;  // constructs t_flush, registering its destructor
    return tc;
}

// A slot when the thread's list of class c is empty.
__attribute__((noinline)) free_slot *refill(thread_cache &tc, uint32_t c)
{
    if (free_slot *list = take_shared(c)) {
        tc.head[c] = list->next;
        tc.count[c] = keep_limit(c) / 2;
        return list;
    }
    const size_t slot = kSlot[c];
    if (tc.carve_left < slot) {
        char *r = new_region();
        if (!r)
            return nullptr;
        tc.carve = r + 8;  // after the region link: callers' pointers are 16-aligned
        tc.carve_left = kRegion - 8;
    }
    auto *s = reinterpret_cast<free_slot *>(tc.carve);
    tc.carve += slot;
    tc.carve_left -= slot;
    return s;
}

inline void *small_alloc(uint32_t c)
{
    thread_cache &tc = cache();
    if (__builtin_expect(tc.dead, 0))
        return large_alloc(kSlot[c] - 8, false);
    free_slot *s = tc.head[c];
    if (__builtin_expect(s != nullptr, 1)) {
        tc.head[c] = s->next;
        if (tc.count[c])
            --tc.count[c];
    } else if (!(s = refill(tc, c))) {
        return nullptr;
    }
    auto *h = reinterpret_cast<header *>(s);
    *h = header{c, kMagic};
    return h + 1;
}

inline void small_free(header *h, uint32_t c)
{
    auto *s = reinterpret_cast<free_slot *>(h);
    thread_cache &tc = cache();
    if (__builtin_expect(tc.dead, 0)) {
        s->next = nullptr;
        share(c, s);
        return;
    }
    s->next = tc.head[c];
    tc.head[c] = s;
    if (__builtin_expect(++tc.count[c] >= keep_limit(c), 0)) {
        share(c, s);
        tc.head[c] = nullptr;
        tc.count[c] = 0;
    }
}

}  // namespace

#endif

void *block_alloc(size_t size) noexcept
{
#ifndef QN_POOL_PLAIN
    if (size <= kSmallMax)
        return small_alloc(class_of(size));
#endif
    return large_alloc(size, false);
}

void *block_zalloc(size_t size) noexcept
{
#ifndef QN_POOL_PLAIN
    if (size <= kSmallMax) {
        void *p = small_alloc(class_of(size));
        if (p)
            std::memset(p, 0, size);
        return p;
    }
#endif
    return large_alloc(size, true);
}

char *block_embed(void *at, size_t size) noexcept
{
    auto *h = static_cast<header *>(at);
    *h = header{kEmbedded | static_cast<uint32_t>(size), kMagic};
    return reinterpret_cast<char *>(h + 1);
}

void *block_realloc(void *p, size_t size) noexcept
{
    header *h = checked_header(p);
    if (h->cls == kLarge) {
        if (size > SIZE_MAX - kLargeOffset)
            return nullptr;
        char *base = static_cast<char *>(std::realloc(large_base(p), size + kLargeOffset));
        return base ? base + kLargeOffset : nullptr;
    }
    const size_t usable = usable_size(h);
    if (size <= usable)
        return p;
    void *q = block_alloc(size);
    if (!q)
        return nullptr;
    std::memcpy(q, p, usable);
    block_free(p);
    return q;
}

void block_free(void *p) noexcept
{
    header *h = checked_header(p);
    if (h->cls == kLarge)
        std::free(large_base(p));
    else if (h->cls & kEmbedded)
        return;  // lives in its host block
#ifndef QN_POOL_PLAIN
    else
        small_free(h, h->cls);
#endif
}

size_t block_size(const void *p) noexcept
{
    const header *h = checked_header(p);
    if (h->cls == kLarge)
        return malloc_usable_size(large_base(const_cast<void *>(p))) - kLargeOffset;
    return usable_size(h);
}

}  // namespace quilan::detail
