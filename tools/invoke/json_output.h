// The JSON writer of quilan-invoke (the mapping is in output.h).
#ifndef QN_INVOKE_JSON_OUTPUT_H
#define QN_INVOKE_JSON_OUTPUT_H

#include <cstdio>

#include "quilan/quilan.h"

namespace invoke {

// Writes root as JSON, indented when pretty, with a line feed at the end;
// false when the stream reported an error.
bool write_json(FILE *out, const qn_elem_t *root, bool pretty);

}  // namespace invoke

#endif
