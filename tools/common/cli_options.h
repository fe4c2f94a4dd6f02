// What the tools share on their command lines: the wording of option
// errors, --version, and the values that several options take.
#ifndef QN_TOOLS_CLI_OPTIONS_H
#define QN_TOOLS_CLI_OPTIONS_H

#include <getopt.h>

#include <string>

namespace qn_tools {

// Prints "TOOL: message" and the pointer to --help on standard error;
// returns the usage exit status.
int usage_error(const char *tool, const std::string &message);

// The message for what getopt_long just refused (it returned '?' or ':'
// with opterr 0): "option '--x' is not known", "... needs a value", "...
// takes no value".
std::string getopt_error(int argc, char **argv, const option *longopts, int returned);

// "option '--name' wants WHAT, not 'VALUE'".
std::string bad_value(const char *name, const char *what, const char *value);

// The tool's, the library's, libxml2's and OpenSSL's versions on standard
// output; the exit status (the write-error one when stdout failed).
int print_version(const char *tool);

// Seconds with an optional fraction ("2", "0.5") in [0, max_s]; false for
// anything else.
bool parse_seconds(const char *text, double max_s, double *out);

// A byte count with an optional K, M or G suffix (powers of 1024) in
// [0, 2^40]; false for anything else.
bool parse_size(const char *text, long *out);

// Standard output flushed and checked: the write-error status when any of
// it could not be written, else status.
int finish_stdout(const char *tool, int status);

}  // namespace qn_tools

#endif
