// The default pool's accounting, for allocators layered on top of it that
// must count and fail like the pool itself (the allocation-failure seam).
#ifndef QUILAN_PLATFORM_POOL_SEAM_H
#define QUILAN_PLATFORM_POOL_SEAM_H

namespace quilan::detail {

// Counts one allocation; true when it is the one chosen to fail.
bool pool_charge_allocation() noexcept;

}  // namespace quilan::detail

#endif
