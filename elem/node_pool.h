// Allocation of element nodes: fixed-size blocks carved from larger ones
// and recycled through per-thread free lists, so that building and freeing
// large trees costs little more than linking. Counted and failed like pool
// allocations. Under AddressSanitizer every node is a pool block instead,
// so that misuse of a freed node is still caught.
#ifndef QUILAN_ELEM_NODE_POOL_H
#define QUILAN_ELEM_NODE_POOL_H

#include "quilan/elem.h"

namespace quilan::elem {

// A zero-filled node, or null with errno ENOMEM.
qn_elem_t *node_alloc();
// Gives a node back; null is ignored.
void node_free(qn_elem_t *e);

}  // namespace quilan::elem

#endif
