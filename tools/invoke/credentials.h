// The user and password of quilan-invoke's call, from the options, a netrc
// file, the environment or the terminal.
#ifndef QN_INVOKE_CREDENTIALS_H
#define QN_INVOKE_CREDENTIALS_H

#include <string>

#include "options.h"

namespace invoke {

// The user is -u, else the netrc entry's login, else $QUILAN_USER; no user,
// no credentials. The password comes from --password-file or
// --password-env, else the netrc entry, else $QUILAN_PASSWORD, else a
// prompt "Password for USER@HOST: " on the terminal. False with a message
// in *err (a usage error): a netrc file refused, or with --netrc missing
// or without the entry, or no password source at all.
bool resolve_credentials(const options &opt, std::string *user, std::string *password,
                         std::string *err);

}  // namespace invoke

#endif
