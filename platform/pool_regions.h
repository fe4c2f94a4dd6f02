// The regions small pool blocks are carved from: 64 KiB spans of fresh,
// zero-filled memory, mapped in batches whose address space is kept for
// the process's life (the pool may hand a region's pages back and reuse it),
// and a registry that tells whether an address lies in one of them without
// touching the address.
#ifndef QUILAN_PLATFORM_POOL_REGIONS_H
#define QUILAN_PLATFORM_POOL_REGIONS_H

#include <cstddef>
#include <cstdint>

namespace quilan::detail {

constexpr size_t kRegion = 64 * 1024;

// A region of its own for the caller, 64 KiB-aligned; null when no memory
// is left. Safe on any thread.
char *region_new() noexcept;

// Whether the address lies in memory mapped for regions. Reads only the
// registry, never the address; lock-free.
bool region_holds(const void *p) noexcept;

}  // namespace quilan::detail

#endif
