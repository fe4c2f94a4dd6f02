// Owner of an element tree: frees the whole tree when it goes.
#ifndef QUILAN_ELEM_OWNED_ELEM_H
#define QUILAN_ELEM_OWNED_ELEM_H

#include "platform/owned.h"
#include "quilan/elem.h"

namespace quilan::detail {

using elem_ptr = std::unique_ptr<qn_elem_t, release_with<qn_elem_free>>;

}  // namespace quilan::detail

#endif
