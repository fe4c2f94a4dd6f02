// Reading a password without putting it on the command line.
#ifndef QN_TOOLS_PASSWORD_H
#define QN_TOOLS_PASSWORD_H

#include <string>

namespace tools {

// The value of the environment variable env when set; otherwise, on a
// terminal, a line read from /dev/tty without echo; otherwise "".
std::string read_password(const char *env, const char *prompt);

} // namespace tools

#endif
