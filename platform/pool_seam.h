// The default pool's accounting, for allocators layered on top of it that
// must count and fail like the pool itself (the allocation-failure seam).
#ifndef QUILAN_PLATFORM_POOL_SEAM_H
#define QUILAN_PLATFORM_POOL_SEAM_H

#include <atomic>

namespace quilan::detail {

// Counts one allocation; true when it is the one chosen to fail.
bool pool_charge_allocation() noexcept;

// Allocations left before the one that fails; 0 when the seam is off, so
// that an allocator may count in bulk while it reads 0 here.
extern std::atomic<long> g_pool_fail_countdown;
inline bool pool_seam_armed() noexcept
{
    return g_pool_fail_countdown.load(std::memory_order_relaxed) != 0;
}
// Counts n allocations made without the seam armed.
void pool_count_allocations(long n) noexcept;

}  // namespace quilan::detail

#endif
