// What a tree holds of memory: our element trees (pool blocks at their
// size with their header; arena regions whole, each counted once, with
// what is left unused at their ends) and pugixml's (every byte it asks of
// its allocation hooks and still holds).
#ifndef QUILAN_BENCH_TREE_BYTES_H
#define QUILAN_BENCH_TREE_BYTES_H

#include <cstddef>

#include "quilan/elem.h"

namespace bench {

// Bytes held by the tree under e; *payload adds the bytes of its node
// structs and texts.
size_t tree_bytes(const qn_elem_t *e, size_t *payload);

// Puts pugixml's allocations through counting hooks; call before the first
// pugixml document is made.
void pugi_count_memory();
// Bytes pugixml holds now.
size_t pugi_bytes();

}  // namespace bench

#endif
