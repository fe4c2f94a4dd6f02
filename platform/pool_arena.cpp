// Arena regions (see pool_arena.h). A region's head records that it is an
// arena's (its first word tells it from a pool region, whose first word is
// a carving record of at most kRegion) and counts the references to its
// pieces. While an arena carves in a region the count holds a large bias
// and the arena counts its pieces locally; closing the region adds them
// and takes the bias off, so that carving costs no atomic operation per
// piece and a piece freed meanwhile cannot release the region. A region
// whose count reaches zero goes on a free stack for the next arena (a
// thread keeps the last one it freed); a trim gives the system the pages
// of the regions on the stack back (address space and head stay).
#include "platform/pool_arena.h"

#include <atomic>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/owned.h"
#include "platform/pool_regions.h"
#include "platform/pool_seam.h"
#include "platform/sanitizer.h"

#if QN_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace quilan::detail {

struct arena_region {
    std::atomic<uint32_t> mark;  // kArenaMark
    uint32_t released;           // on the free stack with its pages given back
    std::atomic<int64_t> refs;
    arena_region *next_free;
    uint64_t zero;  // the byte in front of the first piece is zero
};

namespace {

constexpr uint32_t kArenaMark = 0xa7e4a5a5u;
static_assert(kArenaMark > kRegion, "no pool region's carving record reads as the mark");
constexpr int64_t kBias = int64_t(1) << 40;
constexpr size_t kHead = sizeof(arena_region);
static_assert(kHead % 8 == 0, "pieces after the head may be 8-aligned");

std::atomic<long> g_live{0};
static_mutex g_free_lock;
arena_region *g_free;  // under g_free_lock

inline arena_region *region_at(const void *p)
{
    return reinterpret_cast<arena_region *>(reinterpret_cast<uintptr_t>(p) &
                                            ~uintptr_t(kRegion - 1));
}

void share(arena_region *r)
{
    mutex_hold guard(g_free_lock);
    r->next_free = g_free;
    g_free = r;
}

// Each thread keeps the last region it freed for its next parse, so that
// a stream of small documents (server requests) takes no lock; the region
// goes to the shared stack when the thread ends.
struct kept_region {
    arena_region *r = nullptr;
    bool gone = false;
    ~kept_region()
    {
        if (r)
            share(r);
        r = nullptr;
        gone = true;
    }
};
thread_local kept_region t_kept;

void region_free(arena_region *r)
{
    g_live.fetch_sub(1, std::memory_order_relaxed);
#if QN_ASAN
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<char *>(r) + kHead, kRegion - kHead);
#endif
    kept_region &kept = t_kept;
    if (!kept.r && !kept.gone) {
        kept.r = r;
        return;
    }
    share(r);
}

arena_region *region_take()
{
    kept_region &kept = t_kept;
    arena_region *r = kept.r;
    kept.r = nullptr;
    if (!r) {
        mutex_hold guard(g_free_lock);
        r = g_free;
        if (r)
            g_free = r->next_free;
    }
    if (r) {
#if QN_ASAN
        ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<char *>(r) + kHead, kRegion - kHead);
#endif
    } else {
        char *m = region_new();
        if (!m)
            return nullptr;
        r = reinterpret_cast<arena_region *>(m);
    }
    r->released = 0;
    r->refs.store(kBias, std::memory_order_relaxed);
    r->next_free = nullptr;
    r->zero = 0;
    r->mark.store(kArenaMark, std::memory_order_release);
    g_live.fetch_add(1, std::memory_order_relaxed);
    return r;
}

}  // namespace

size_t arena_room() noexcept { return kRegion - kHead; }

long arena_regions_live() noexcept { return g_live.load(std::memory_order_relaxed); }

void *arena::take_fresh(size_t n, unsigned refs)
{
    if (!fits(n))
        return nullptr;
    close();
    arena_region *r = region_take();
    if (!r)
        return nullptr;
    region_ = r;
    char *at = reinterpret_cast<char *>(r) + kHead;
    cur_ = at + n;
    end_ = reinterpret_cast<char *>(r) + kRegion;
    pending_ = refs;
    return at;
}

void arena::close()
{
    if (uncounted_) {
        pool_count_allocations(uncounted_);
        uncounted_ = 0;
    }
    if (!region_)
        return;
    const int64_t add = pending_ - kBias;
    if (region_->refs.fetch_add(add, std::memory_order_acq_rel) + add == 0)
        region_free(region_);
    region_ = nullptr;
    cur_ = end_ = nullptr;
    pending_ = 0;
}

bool arena_holds(const void *p) noexcept
{
    return region_holds(p) && region_at(p)->mark.load(std::memory_order_acquire) == kArenaMark;
}

void arena_drop(const void *p) noexcept
{
    arena_region *r = region_at(p);
    if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        region_free(r);
}

size_t arena_span(const void *p) noexcept
{
    return kRegion - (reinterpret_cast<uintptr_t>(p) & (kRegion - 1));
}

size_t arena_trim() noexcept
{
    arena_region *list;
    {
        mutex_hold guard(g_free_lock);
        list = g_free;
        g_free = nullptr;
    }
    if (!list)
        return 0;
    // The head's page stays: it keeps the stack's link and the mark.
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t keep = page < kRegion ? page : 0;
    size_t given = 0;
    arena_region *last = list;
    for (arena_region *r = list; r; r = r->next_free) {
        last = r;
        if (r->released || !keep)
            continue;
        madvise(reinterpret_cast<char *>(r) + keep, kRegion - keep, MADV_DONTNEED);
        r->released = 1;
        given += kRegion - keep;
    }
    mutex_hold guard(g_free_lock);
    last->next_free = g_free;
    g_free = list;
    return given;
}

void arena_drops::flush() noexcept
{
    if (!count_)
        return;
    auto *r = reinterpret_cast<arena_region *>(region_);
    if (r->refs.fetch_sub(count_, std::memory_order_acq_rel) == count_)
        region_free(r);
    count_ = 0;
}

bool arena_drops::take_new(const void *p, uintptr_t r) noexcept
{
    if (!region_holds(p))
        return false;
    if (reinterpret_cast<const arena_region *>(r)->mark.load(std::memory_order_acquire) !=
        kArenaMark) {
        other_ = r;  // a pool region stays one
        return false;
    }
    flush();
    region_ = r;
    count_ = 1;
    return true;
}

}  // namespace quilan::detail
