// Element nodes. A node's name and content, when small, are kept in the
// node's own block as embedded pool texts (see platform/pool_blocks.h): one
// allocation per element instead of three, and replacing or freeing them
// works as for any pool text.
#ifndef QUILAN_ELEM_NODE_H
#define QUILAN_ELEM_NODE_H

#include "quilan/elem.h"

namespace quilan::detail {

// A new node with copies of name and content (either may be null: none),
// or null with errno ENOMEM.
qn_elem_t *node_new(const char *name, const char *content);

}  // namespace quilan::detail

#endif
