// Credentials from a netrc file, read as the common file transfer clients
// read it.
//
// The file is a sequence of tokens separated by blanks and line ends, so
// that an entry may spread over several lines and several entries may
// share one. "machine NAME" starts the entry of a host, "default" the
// entry for any host; "login NAME", "password TEXT" and "account TEXT"
// belong to the entry they follow ("account" is skipped). "macdef NAME"
// starts a macro whose lines run to the next empty line; they are skipped.
// A line whose first word starts with '#' is a comment. A token may be
// quoted with '"', with \" \\ \n \r \t as escapes inside. Unknown words
// are skipped.
#ifndef QN_TOOLS_NETRC_H
#define QN_TOOLS_NETRC_H

#include <optional>
#include <string>
#include <string_view>

namespace qn_tools {

struct netrc_entry {
    std::string machine;  // the host named; empty for the default entry
    std::string login;
    std::string password;
    bool has_login = false;
    bool has_password = false;
};

// The entry for host in the file at path: the first "machine" entry that
// names host (without regard to case), else the "default" entry. With a
// login given, only an entry with that login matches.
//
// A missing file counts as an empty one: no entry and *error left empty,
// as when nothing matches. *error is set (and no entry given) when the
// file cannot be read, is readable or writable by group or others, or
// ends inside a quoted token or a "machine" without its name.
std::optional<netrc_entry> netrc_lookup(const std::string &path, std::string_view host,
                                        std::string_view login_or_empty, std::string *error);

// $NETRC when set and not empty, else ~/.netrc ($HOME, else the password
// database's home); empty when there is no home either.
std::string netrc_default_path();

}  // namespace qn_tools

#endif
