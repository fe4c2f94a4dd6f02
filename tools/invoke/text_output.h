// The name=value text writer of quilan-invoke (the mapping is in output.h).
#ifndef QN_INVOKE_TEXT_OUTPUT_H
#define QN_INVOKE_TEXT_OUTPUT_H

#include <cstdio>

#include "quilan/quilan.h"

namespace invoke {

// Writes root as PATH=value lines; false when the stream reported an error.
bool write_text(FILE *out, const qn_elem_t *root);

}  // namespace invoke

#endif
