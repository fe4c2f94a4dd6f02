// The blocks behind the default pool. Small blocks (up to kSmallMax bytes)
// come in a few size classes, carved from larger regions and recycled
// through per-thread free lists, so that trees of many short texts cost
// little more than a pointer move per block; larger blocks come from malloc.
// Every block carries an 8-byte header telling its class, so a block may be
// freed or resized on any thread; a text may also live inside another block.
// Blocks are 16-byte aligned. Under AddressSanitizer every block comes from
// malloc, so misuse is still caught.
//
// A pointer that is not a block stops the process with a message when it is
// not 8-aligned, or when the 8 bytes in front of it hold no header. Those
// bytes are read only where that cannot fault: on the pointer's own page, or
// inside the pool's own memory for a pointer at the start of a page. So any
// pointer to readable memory is refused safely; one to memory that cannot be
// read at all faults as any use of it would.
#ifndef QUILAN_PLATFORM_POOL_BLOCKS_H
#define QUILAN_PLATFORM_POOL_BLOCKS_H

#include <cstddef>

namespace quilan::detail {

// None of these set errno; a failure gives null.
void *block_alloc(size_t size) noexcept;
void *block_zalloc(size_t size) noexcept;
// Resizes a block (p not null); a failure keeps the block.
void *block_realloc(void *p, size_t size) noexcept;
// Gives a block back; p must come from these functions or be an arena
// piece (not null).
void block_free(void *p) noexcept;
// Bytes usable in the block, at least what was asked for; 0 for an arena
// piece (pool_arena.h), whose size is not kept.
size_t block_size(const void *p) noexcept;
// Gives the system back the memory of small-block regions none of whose
// blocks is in use or kept by a thread; the bytes given back. Safe on any
// thread while others allocate and free.
size_t block_trim() noexcept;

// A text of `size` bytes kept inside another block (say, an element's name
// in its node): `at` is 8-aligned and has kEmbedHeader bytes for the header
// before the text, which is returned. Such a text is given back with its
// host block: freeing it does nothing, growing it moves it to a block of its
// own, and callers treat it as any other pool text. The host is a small
// block (at most kEmbedHostMax bytes): a text at the start of a page is
// recognised by its host's region.
constexpr size_t kEmbedHeader = 8;
constexpr size_t kEmbedHostMax = 512 - 8;
char *block_embed(void *at, size_t size) noexcept;

}  // namespace quilan::detail

#endif
