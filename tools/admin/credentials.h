// The user and password that each appliance of a quilan-admin run gets.
//
// With a netrc file in use (curl's --netrc, --netrc-optional and
// --netrc-file), each host's entry (its "machine", else "default"; with
// -u only one with that login) gives that host its password, and its
// login when -u is not given. A host's user is -u's, else its entry's
// login, else $QUILAN_USER's. Hosts with a user and no password from the
// file get one password from --password-file, the environment or a prompt
// on the terminal that names the user and the first of them ("Password
// for ops@cache1: ").
#ifndef QN_ADMIN_CREDENTIALS_H
#define QN_ADMIN_CREDENTIALS_H

#include <string>
#include <vector>

#include "host.h"
#include "password.h"

namespace admin {

enum class netrc_use {
    off,
    required,  // the file must be there
    optional   // a missing file is an empty one
};

struct credential_sources {
    std::string user;  // -u; empty: the netrc login, else $QUILAN_USER
    netrc_use netrc = netrc_use::off;
    std::string netrc_file;  // empty: $NETRC, else ~/.netrc
    qn_tools::password_source password;
};

// Sets every host's user and password; false with a message in *err when
// the netrc file or the password cannot be had.
bool assign_credentials(const credential_sources &src, std::vector<appliance_host> *hosts,
                        std::string *err);

}  // namespace admin

#endif
