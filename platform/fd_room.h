// Room in the process's descriptor table for many connections at once.
#ifndef QUILAN_PLATFORM_FD_ROOM_H
#define QUILAN_PLATFORM_FD_ROOM_H

#include <cstddef>

namespace quilan::detail {

// Grows the descriptor table, once, so that n more descriptors than are
// open now fit without growing it again (at most to the open-file limit).
// The system grows a table shared by threads in steps that each wait for
// every processor to pass a quiet point, during which no thread of the
// process can open a descriptor: a run that opens thousands of sockets
// from several threads would otherwise stall on each step. Never fails;
// errno is kept.
void fd_room(size_t n);

}  // namespace quilan::detail

#endif
