// Size-class blocks with per-thread free lists (see pool_blocks.h).
//
// A small block is a slot of a class size (a multiple of 16); the slot's
// first 8 bytes hold the header, the caller gets the rest. Slots are carved
// from 64 KiB regions (pool_regions.h) at offset 8, so the caller's pointer
// is 16-byte aligned. A freed slot joins the freeing thread's list of its
// class; a list grown past its bound, or left by an exiting thread, moves
// whole to a shared stack, from which any thread takes before carving new
// slots. A region's first word records, once its carving has ended, how
// far it was carved.
//
// Trimming gives back the memory of regions all of whose carved slots lie
// on the shared stacks: it takes the stacks whole, counts their bytes per
// region, drops the slots of the regions that are wholly free, lets the
// system reclaim those regions' pages (their address space stays mapped
// and registered) and keeps them for reuse before any new region is
// mapped. Slots in threads' own lists keep their regions.
//
// Telling a block from a foreign pointer reads the header in front of the
// pointer only where that cannot fault: on the pointer's own page, or, for
// a pointer at the start of a page, inside a region. A large block is never
// placed at the start of a page, so its header always shares its page.
#include "platform/pool_blocks.h"
#include "platform/owned.h"
#include "platform/pool_arena.h"
#include "platform/pool_regions.h"
#include "platform/sanitizer.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <pthread.h>
#include <sys/mman.h>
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
    const char *kind =
        __asan_locate_address(const_cast<header *>(h), kind_name, sizeof kind_name, &begin, &size);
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

// A pointer whose header would lie on another page, that is not 8-aligned,
// or whose header was not found in front of it: null for an arena piece
// (pool_arena.h), whose leading byte is never a header's last.
__attribute__((noinline, cold)) header *checked_header_far(const void *p)
{
    if (arena_holds(p))
        return nullptr;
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
        return checked_header_far(p);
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

inline char *large_base(void *p)
{
    return static_cast<char *>(p) - large_offset(header_of(p)->cls);
}

// Slot sizes of the small classes, header included.
constexpr uint32_t kSlot[] = {16,  32,  48,  64,  80,  96,  112, 128,
                              160, 192, 224, 256, 320, 384, 448, 512};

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

// The first word of a region: how far it was carved (from its start), once
// its carving has ended (0 until then), and what a trim counts in it.
struct region_head {
    std::atomic<uint32_t> carved_end;
    uint32_t trim_free;  // free bytes found; only the trimming thread uses it
};
constexpr uint32_t kReleased = ~uint32_t(0);
static_assert(sizeof(region_head) <= 8, "slots start 8 bytes into a region");
constexpr uint32_t kFirstSlot = 8;

inline char *region_of(const void *p)
{
    return reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(kRegion - 1));
}

static_mutex g_lock;
free_slot *g_shared[kClasses];  // stacks of lists, linked by next_batch
// Trimmed regions, zero-filled again, for reuse; under g_lock.
char **g_idle;
size_t g_idle_count;
size_t g_idle_room;
std::atomic<size_t> g_regions_mapped{0};
static_mutex g_trim_lock;  // one trim at a time

// A fork while another thread holds a lock would leave the child's copy
// locked for good: the locks are held across fork, as the C library does
// with its own (a trim in progress finishes first).
struct fork_guard {
    fork_guard()
    {
        pthread_atfork(
            [] {
                g_trim_lock.lock();
                g_lock.lock();
            },
            [] {
                g_lock.unlock();
                g_trim_lock.unlock();
            },
            [] {
                g_lock.unlock();
                g_trim_lock.unlock();
            });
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
    char *r = nullptr;
    {
        mutex_hold guard(g_lock);
        if (g_idle_count)
            r = g_idle[--g_idle_count];
    }
    if (!r) {
        r = region_new();
        if (!r)
            return nullptr;
        g_regions_mapped.fetch_add(1, std::memory_order_relaxed);
    }
    new (r) region_head{};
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

// Ends carving from the thread's current region, recording how far it got;
// from here on no slot of that region is carved again.
void end_carving(thread_cache &tc)
{
    if (tc.carve) {
        char *r = region_of(tc.carve - 1);
        reinterpret_cast<region_head *>(r)->carved_end.store(static_cast<uint32_t>(tc.carve - r),
                                                             std::memory_order_release);
    }
    tc.carve = nullptr;
    tc.carve_left = 0;
}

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
        end_carving(tc);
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
        end_carving(tc);
        char *r = new_region();
        if (!r)
            return nullptr;
        tc.carve = r + kFirstSlot;  // after the head: callers' pointers are 16-aligned
        tc.carve_left = kRegion - kFirstSlot;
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
        // A recycled slot is usually out of the cache, and reading its link
        // stalls the next allocation of this class: fetch it now (a null
        // link is harmless to prefetch).
        __builtin_prefetch(s->next, 1);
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

// Visits every slot of a stack of lists, walking several lists at once so
// that their loads overlap. A slot's links are read before it is visited,
// so the visit may reuse them.
template <class Visit> void each_slot(free_slot *lists, Visit &&visit)
{
    constexpr int kWays = 8;
    free_slot *at[kWays] = {};
    for (;;) {
        bool any = false;
        for (free_slot *&s : at) {
            if (!s && lists) {
                s = lists;
                lists = lists->next_batch;
            }
            if (free_slot *here = s) {
                s = here->next;
                visit(here);
                any = true;
            }
        }
        if (!any)
            return;
    }
}

// Room on the idle stack for `more` regions; false when it cannot grow.
bool idle_room(size_t more)
{
    mutex_hold guard(g_lock);
    if (g_idle_count + more <= g_idle_room)
        return true;
    size_t room = g_idle_room ? g_idle_room : 64;
    while (room < g_idle_count + more)
        room *= 2;
    auto *grown = static_cast<char **>(std::realloc(g_idle, room * sizeof(char *)));
    if (!grown)
        return false;
    g_idle = grown;
    g_idle_room = room;
    return true;
}

// Hands the pages of the regions (sorted) back, one call per run of
// adjacent regions.
void release_pages(char **regions, size_t n)
{
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && regions[j] == regions[j - 1] + kRegion)
            ++j;
        madvise(regions[i], (j - i) * kRegion, MADV_DONTNEED);
        i = j;
    }
}

size_t trim_regions()
{
    mutex_hold trimming(g_trim_lock);
    free_slot *lists[kClasses];
    {
        mutex_hold guard(g_lock);
        for (uint32_t c = 0; c < kClasses; ++c) {
            lists[c] = g_shared[c];
            g_shared[c] = nullptr;
        }
    }
    // From here on the taken slots are this thread's alone. Each region
    // that holds some of them is listed once, and its head counts their
    // bytes.
    const size_t mapped = g_regions_mapped.load(std::memory_order_relaxed);
    auto **touched = static_cast<char **>(std::malloc((mapped ? mapped : 1) * sizeof(char *)));
    size_t n_touched = 0;
    size_t n_free = 0;
    // Every taken slot, by class, so that the second look needs no walk.
    free_slot **slots = nullptr;
    size_t n_slots = 0, slot_room = 0;
    size_t class_end[kClasses] = {};
    bool listed = touched != nullptr;
    if (touched) {
        for (uint32_t c = 0; c < kClasses; ++c) {
            each_slot(lists[c], [&, size = kSlot[c]](free_slot *s) {
                char *r = region_of(s);
                auto *h = reinterpret_cast<region_head *>(r);
                if (h->trim_free == 0) {
                    if (n_touched == mapped) {  // cannot happen; counting less is safe
                        listed = false;
                        return;
                    }
                    touched[n_touched++] = r;
                }
                h->trim_free += size;
                if (!listed)
                    return;
                if (n_slots == slot_room) {
                    size_t room = slot_room ? slot_room * 2 : 4096;
                    auto *grown =
                        static_cast<free_slot **>(std::realloc(slots, room * sizeof *slots));
                    if (!grown) {
                        listed = false;
                        return;
                    }
                    slots = grown;
                    slot_room = room;
                }
                slots[n_slots++] = s;
            });
            class_end[c] = n_slots;
        }
        // Wholly free regions first, marked by a count no region reaches.
        for (size_t i = 0; i < n_touched; ++i) {
            auto *h = reinterpret_cast<region_head *>(touched[i]);
            const uint32_t end = h->carved_end.load(std::memory_order_acquire);
            if (end != 0 && h->trim_free == end - kFirstSlot) {
                h->trim_free = kReleased;
                std::swap(touched[i], touched[n_free++]);
            }
        }
        if (n_free && !idle_room(n_free))
            n_free = 0;
    }
    // Back to the stacks in lists of a thread's bound, without the slots of
    // the wholly free regions.
    free_slot *kept[kClasses] = {};
    for (uint32_t c = 0; c < kClasses; ++c) {
        free_slot *list = nullptr;
        uint32_t n = 0;
        const uint32_t limit = keep_limit(c);
        auto keep = [&](free_slot *s) {
            if (n_free && reinterpret_cast<region_head *>(region_of(s))->trim_free == kReleased)
                return;
            s->next = list;
            list = s;
            if (++n == limit) {
                list->next_batch = kept[c];
                kept[c] = list;
                list = nullptr;
                n = 0;
            }
        };
        if (listed) {
            for (size_t i = c ? class_end[c - 1] : 0; i < class_end[c]; ++i)
                keep(slots[i]);
        } else {
            each_slot(lists[c], keep);
        }
        if (list) {
            list->next_batch = kept[c];
            kept[c] = list;
        }
    }
    std::free(slots);
    for (size_t i = n_free; i < n_touched; ++i)
        reinterpret_cast<region_head *>(touched[i])->trim_free = 0;
    std::sort(touched, touched + n_free);
    release_pages(touched, n_free);  // their heads read zero again
    mutex_hold guard(g_lock);
    for (uint32_t c = 0; c < kClasses; ++c) {
        for (free_slot *l = kept[c], *next_list; l; l = next_list) {
            next_list = l->next_batch;
            l->next_batch = g_shared[c];
            g_shared[c] = l;
        }
    }
    for (size_t i = 0; i < n_free; ++i)
        g_idle[g_idle_count++] = touched[i];
    std::free(touched);
    return n_free * kRegion;
}

}  // namespace

#endif

size_t block_trim() noexcept
{
#ifndef QN_POOL_PLAIN
    return trim_regions() + arena_trim();
#else
    return arena_trim();
#endif
}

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
    if (!h) {
        // An arena piece's size is not kept: what its region holds from p
        // on is copied, up to the new size.
        void *q = block_alloc(size);
        if (!q)
            return nullptr;
        const size_t span = arena_span(p);
        std::memcpy(q, p, size < span ? size : span);
        arena_drop(p);
        return q;
    }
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
    if (!h)
        arena_drop(p);
    else if (is_large(h->cls))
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
    if (!h)
        return 0;  // an arena piece: no room past it is known
    if (is_large(h->cls))
        return malloc_usable_size(large_base(const_cast<void *>(p))) - large_offset(h->cls);
    return usable_size(h);
}

}  // namespace quilan::detail
