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

// As node_new(name, nullptr), with room for a content of up to room - 1
// bytes kept in the node's block when it fits there: *room_at is then an
// empty embedded text of `room` usable bytes, not yet the node's content,
// which a parser fills and hands to the node at the end tag; else null.
qn_elem_t *node_new_room(const char *name, size_t room, char **room_at);

}  // namespace quilan::detail

#endif
