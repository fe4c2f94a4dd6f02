// In-memory writer entry for other layers of the library.
#ifndef QUILAN_ELEM_WRITER_INTERNAL_H
#define QUILAN_ELEM_WRITER_INTERNAL_H

#include <cstddef>

#include "quilan/elem.h"

namespace quilan::detail {

// Appends the compact layout of e (content escaped, no prefix) to *text (a
// default-pool text, or null) of length *len in an allocation of *cap
// bytes (0: not known), updating all three: the bytes qn_elem_encode_cb
// gives for indent -1. False when memory ran out; the text written so far
// stays terminated and the caller's.
bool append_compact(char **text, size_t *len, size_t *cap, const qn_elem_t *e);

}  // namespace quilan::detail

#endif
