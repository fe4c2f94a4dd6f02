// The process's descriptors: the limit, raised at start-up, and how many
// are open, from which the connection limit leaves room for the server's
// own.
#ifndef QN_SERVE_DESCRIPTORS_H
#define QN_SERVE_DESCRIPTORS_H

#include <cstddef>

namespace serve {

// Raises the soft descriptor limit to the hard one; the limit in force
// (SIZE_MAX when there is none or it cannot be read).
size_t raise_descriptor_limit();

// Descriptors open now; 0 when they cannot be counted.
size_t open_descriptors();

// Connections that fit under limit with `used` descriptors open and room
// kept for the refusal of a connection beyond the limit on each of
// `loops` loops; 0 when none fit. used 0 (not counted): a fixed share is
// kept back instead.
size_t connection_room(size_t limit, size_t used, size_t loops);

}  // namespace serve

#endif
