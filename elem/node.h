// Element nodes. A node's name and content, when small, are kept in the
// node's own block as embedded pool texts (see platform/pool_blocks.h): one
// allocation per element instead of three, and replacing or freeing them
// works as for any pool text.
#ifndef QUILAN_ELEM_NODE_H
#define QUILAN_ELEM_NODE_H

#include <cstring>

#include "quilan/elem.h"
#include "platform/pool_arena.h"
#include "platform/text.h"

namespace quilan::detail {

// A new node with copies of name and content (either may be null: none),
// or null with errno ENOMEM.
qn_elem_t *node_new(const char *name, const char *content);

// A node named by the nlen bytes at name, carved from the arena with its
// name right behind it (two references: node and name; the piece must fit
// in a region); null when memory ran out.
inline qn_elem_t *node_carve(arena &a, const char *name, size_t nlen)
{
    char *at = static_cast<char *>(a.take(sizeof(qn_elem_t) + nlen + 1, true, 2));
    if (!at)
        return nullptr;
    // Zeroed whole, padding too: the name's first byte follows a zero.
    auto *e = reinterpret_cast<qn_elem_t *>(at);
    std::memset(e, 0, sizeof *e);
    char *n = at + sizeof *e;
    copy_bytes(n, name, nlen);
    n[nlen] = '\0';
    e->name = n;
    return e;
}

}  // namespace quilan::detail

#endif
