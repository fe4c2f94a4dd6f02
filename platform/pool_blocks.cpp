// Size-class blocks with per-thread free lists (see pool_blocks.h).
//
// A small block is a slot of a class size (a multiple of 16); the slot's
// first 8 bytes hold the header, the caller gets the rest. Slots are carved
// from 64 KiB regions (pool_regions.h) at offset 8, so the caller's pointer
// is 16-byte aligned. A freed slot joins the freeing thread's list of its
// class; a list grown past its bound, or left by an exiting thread, moves
// whole to a shared stack, from which any thread takes before carving new
// slots. Regions are kept for the process's life, linked through their
// first word.
//
// Telling a block from a foreign pointer reads the header in front of the
// pointer only where that cannot fault: on the pointer's own page, or, for
// a pointer at the start of a page, inside a region. A large block is never
// placed at the start of a page, so its header always shares its page.
#include "platform/pool_blocks.h"
#include "platform/owned.h"
#include "platform/pool_regions.h"
#include "platform/sanitizer.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

#if QN_ASAN
#define QN_POOL_PLAIN 1
#include <sanitizer/asan_interface.h>
#endif

namespace quilan::detail {
namespace {

struct header {
    uint32_t cls;    // size class, kLarge or kLargeFar, or kEmbedded and a size
    uint32_t magic;  // kMagic: tells a pool block from a foreign pointer
};
static_assert(sizeof(header) == 8, "the header is one word");

constexpr uint32_t kMagic = 0x716e706cu;
constexpr uint32_t kLarge = 0xffffffffu;     // a large block 16 bytes into its malloc block
constexpr uint32_t kLargeFar = 0xfffffffeu;  // one 32 bytes in, off the start of a page
constexpr uint32_t kEmbedded = 0x80000000u;  // with the text's size in the low bits
// A large block's malloc block has room for the block at either offset.
constexpr size_t kLargeRoom = 32;

// The smallest page size: a pointer at least 8 bytes into one has its header
// on its own page whatever the system's page size is.
constexpr uintptr_t kPage = 4096;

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

#if QN_ASAN
// The sanitizer keeps the C library's blocks apart with poisoned bytes and
// knows them all: a header in front of a block of ours lies in a live one.
bool header_readable(const header *h)
{
    char kind_name[16];
    void *begin = nullptr;
    size_t size = 0;
    const char *kind = __asan_locate_address(const_cast<header *>(h), kind_name,
                                             sizeof kind_name, &begin, &size);
    const char *at = reinterpret_cast<const char *>(h);
    const char *b = static_cast<const char *>(begin);
    return kind && std::strcmp(kind, "heap") == 0 && at >= b && at + 8 <= b + size &&
           !__asan_region_is_poisoned(const_cast<header *>(h), 8);
}
#else
// Blocks at the start of a page are slots (or texts embedded in slots): their
// header lies in a region.
bool header_readable(const header *h) { return region_holds(h); }
#endif

// A pointer whose header would lie on another page, or that is not 8-aligned.
__attribute__((noinline, cold)) header *checked_header_far(const void *p)
{
    header *h = header_of(p);
    if (reinterpret_cast<uintptr_t>(p) % 8 || !header_readable(h) || h->magic != kMagic)
        foreign_block();
    return h;
}

inline header *checked_header(const void *p)
{
    const auto a = reinterpret_cast<uintptr_t>(p);
    if (__builtin_expect((a % kPage < 8) | (a % 8), 0))
        return checked_header_far(p);
    header *h = header_of(p);
#if QN_ASAN
    if (__asan_region_is_poisoned(h, 8))
        foreign_block();
#endif
    if (__builtin_expect(h->magic != kMagic, 0))
        foreign_block();
    return h;
}

inline bool is_large(uint32_t cls) { return cls >= kLargeFar; }

inline size_t large_offset(uint32_t cls) { return cls == kLarge ? 16 : 32; }

// Puts a large block into its malloc block at the offset that keeps it off
// the start of a page (of 16 and 32, one always does), with `keep` bytes
// moved there from offset `from` (0: nothing to move).
char *large_place(char *base, size_t from, size_t keep)
{
    const bool far = reinterpret_cast<uintptr_t>(base + 16) % kPage == 0;
    char *p = base + (far ? 32 : 16);
    if (keep && base + from != p)
        std::memmove(p, base + from, keep);
    *header_of(p) = header{far ? kLargeFar : kLarge, kMagic};
    return p;
}

void *large_alloc(size_t size, bool zero)
{
    if (size > SIZE_MAX - kLargeRoom)
        return nullptr;
    char *base = static_cast<char *>(zero ? std::calloc(1, size + kLargeRoom)
                                          : std::malloc(size + kLargeRoom));
    return base ? large_place(base, 0, 0) : nullptr;
}

inline char *large_base(void *p) { return static_cast<char *>(p) - large_offset(header_of(p)->cls); }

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
static_assert(kEmbedHostMax == kSmallMax, "embedded texts live in small blocks");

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
    char *r = region_new();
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
    if (is_large(h->cls)) {
        if (size > SIZE_MAX - kLargeRoom)
            return nullptr;
        const size_t from = large_offset(h->cls);
        char *old_base = large_base(p);
        const size_t held = malloc_usable_size(old_base) - from;
        char *base = static_cast<char *>(std::realloc(old_base, size + kLargeRoom));
        return base ? large_place(base, from, held < size ? held : size) : nullptr;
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
    if (is_large(h->cls))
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
    if (is_large(h->cls))
        return malloc_usable_size(large_base(const_cast<void *>(p))) - large_offset(h->cls);
    return usable_size(h);
}

}  // namespace quilan::detail
