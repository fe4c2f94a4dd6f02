// The --help text of quilan-invoke.
#ifndef QN_INVOKE_USAGE_H
#define QN_INVOKE_USAGE_H

namespace invoke {

// Writes the help text to standard output.
void print_help();

}  // namespace invoke

#endif
