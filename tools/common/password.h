// Reading a password without putting it on the command line.
#ifndef QN_TOOLS_PASSWORD_H
#define QN_TOOLS_PASSWORD_H

#include <string>

namespace qn_tools {

// Where a password may come from, in this order: a file (--password-file),
// an environment variable, a prompt on the terminal.
struct password_source {
    std::string file;
    std::string env = "QUILAN_PASSWORD";
};

// The password from the first source that is there. The file must not be
// readable or writable by group or others; its first line is the password.
// The prompt goes to /dev/tty with echo off, and the terminal is put back
// when the line is read and on SIGINT, SIGTERM and SIGTSTP. False with a
// message in *err when the file is refused or unreadable, or when there is
// no source at all (no file, no variable, no terminal): never an empty
// password by default.
bool read_password(const password_source &src, const char *prompt, std::string *out,
                   std::string *err);

}  // namespace qn_tools

#endif
