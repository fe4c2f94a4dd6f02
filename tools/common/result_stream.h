// The stream a client's result goes to, kept apart from what the library
// prints on standard output.
#ifndef QN_TOOLS_RESULT_STREAM_H
#define QN_TOOLS_RESULT_STREAM_H

#include <cstdio>

namespace qn_tools {

// Standard output on a descriptor of its own, descriptor 1 pointed at
// standard error: what the library prints there (its traces) cannot mix
// with the result. Null with errno when no descriptor or stream is left
// (descriptor 1 untouched).
FILE *take_standard_output();

// take_standard_output, or standard output itself when it fails.
FILE *open_result_stream();

// Flushes and closes out: the write-error status when any of it was lost
// (a message naming `what` printed), else status.
int close_result_stream(const char *tool, FILE *out, const char *what, int status);

}  // namespace qn_tools

#endif
