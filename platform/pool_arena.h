// Arenas: memory carved in order, for trees built in one go (the reply
// parser, the XML reader). An arena carves from a chain of 64 KiB regions
// (pool_regions.h) with no header per piece; a pointer into a region finds
// the region's head by masking. Each head counts the references to pieces
// carved in it (a node, a text, a table: whatever is later given back on
// its own); the region goes back when the count reaches zero, on whatever
// thread that happens.
//
// Arena pieces are default-pool memory to their users: mempool_free drops
// a reference, mempool_realloc moves the bytes to a pool block of their
// own. The pool tells them from its blocks because the byte in front of a
// piece is never the last byte of a block header (see arena::take).
#ifndef QUILAN_PLATFORM_POOL_ARENA_H
#define QUILAN_PLATFORM_POOL_ARENA_H

#include <cstddef>
#include <cstdint>

#include "platform/pool_seam.h"

namespace quilan::detail {

struct arena_region;

// One builder's arena; used by one thread at a time.
class arena {
public:
    arena() = default;
    ~arena() { close(); }
    arena(const arena &) = delete;
    arena &operator=(const arena &) = delete;

    // Whether a piece of n bytes fits in a region at all.
    static bool fits(size_t n);
    // n bytes (n fits), 8-aligned (`aligned`) or not, counting `refs`
    // references; null when no region could be had. Each piece counts as
    // one pool allocation, which the failure seam may refuse. A piece must
    // end in a zero byte, which the caller writes: the byte in front of a
    // piece is then always zero, never a pool header's last byte.
    void *take(size_t n, bool aligned, unsigned refs)
    {
        if (__builtin_expect(pool_seam_armed(), 0)) {
            if (pool_charge_allocation())
                return nullptr;
        } else {
            ++uncounted_;
        }
        char *at = cur_;
        if (aligned)
            at = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(at) + 7) & ~uintptr_t(7));
        if (__builtin_expect(static_cast<size_t>(end_ - at) < n, 0))
            return take_fresh(n, refs);
        // Every piece ends in a zero byte (a text's terminator, a node's
        // padding); so does the gap before an aligned one.
        if (aligned)
            at[-1] = 0;
        cur_ = at + n;
        pending_ += refs;
        return at;
    }
    // The next byte to be carved, and how many may follow in this region.
    char *tip() const { return cur_; }
    size_t left() const { return static_cast<size_t>(end_ - cur_); }
    // Extends the last piece by n bytes (n <= left()).
    void extend(size_t n) { cur_ += n; }
    // Ends carving: the current region's references are committed.
    void close();

private:
    void *take_fresh(size_t n, unsigned refs);

    char *cur_ = nullptr;
    char *end_ = nullptr;
    arena_region *region_ = nullptr;
    int64_t pending_ = 0;
    long uncounted_ = 0;  // pieces not yet added to the pool's count
};

// Usable bytes of a region after its head: the most one piece can hold.
size_t arena_room() noexcept;
inline bool arena::fits(size_t n) { return n <= arena_room(); }

// Whether p lies in an arena region (reads the registry and the region's
// head only).
bool arena_holds(const void *p) noexcept;
// Drops the reference of the arena piece p.
void arena_drop(const void *p) noexcept;
// Bytes from p to its region's end: what a piece may hold at most.
size_t arena_span(const void *p) noexcept;
// Gives the system back the pages of the regions no piece is left in; the
// bytes given back.
size_t arena_trim() noexcept;
// Regions that an arena carves in or a piece is left in (for tests).
long arena_regions_live() noexcept;

// Drops the references of many pieces, one count per region: the pieces
// of a tree being freed mostly share their regions.
class arena_drops {
public:
    arena_drops() = default;
    ~arena_drops() { flush(); }
    arena_drops(const arena_drops &) = delete;
    arena_drops &operator=(const arena_drops &) = delete;
    // True when p is an arena piece: its reference is dropped here (by
    // flush at the latest); false: p is not one, the caller frees it.
    bool take(const void *p) noexcept
    {
        const uintptr_t r = reinterpret_cast<uintptr_t>(p) & ~uintptr_t(kSpan - 1);
        if (r == region_) {
            ++count_;
            return true;
        }
        if (r == other_)
            return false;
        return take_new(p, r);
    }
    void flush() noexcept;

private:
    static constexpr uintptr_t kSpan = 64 * 1024;
    bool take_new(const void *p, uintptr_t r) noexcept;
    uintptr_t region_ = 0;  // arena region whose drops are counted
    uintptr_t other_ = 0;   // last region found not to be an arena's
    int64_t count_ = 0;
};

}  // namespace quilan::detail

#endif
