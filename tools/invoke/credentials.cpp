// Choosing the user and password of the call from the sources in their
// order.
#include "credentials.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "netrc.h"
#include "password.h"

namespace invoke {
namespace {

// The netrc entry for the host, when the options ask for one; false with a
// message when the file is refused, or required and missing. A file without
// the host's entry leaves the other sources, as curl does.
bool netrc_entry_for(const options &opt, std::optional<qn_tools::netrc_entry> *entry,
                     std::string *err)
{
    if (!opt.uses_netrc())
        return true;
    const std::string path =
        opt.netrc_file.empty() ? qn_tools::netrc_default_path() : opt.netrc_file;
    if (path.empty()) {
        if (!opt.netrc)
            return true;
        *err = "option '--netrc': no netrc file: neither $NETRC nor $HOME is set";
        return false;
    }
    *entry = qn_tools::netrc_lookup(path, opt.host, opt.user, err);
    if (!err->empty())
        return false;
    if (*entry || !opt.netrc || access(path.c_str(), F_OK) == 0)
        return true;
    *err = "option '--netrc': there is no netrc file " + path;
    return false;
}

}  // namespace

bool resolve_credentials(const options &opt, std::string *user, std::string *password,
                         std::string *err)
{
    std::optional<qn_tools::netrc_entry> entry;
    if (!netrc_entry_for(opt, &entry, err))
        return false;
    *user = opt.user;
    if (user->empty() && entry && entry->has_login)
        *user = entry->login;
    if (const char *env = std::getenv("QUILAN_USER"); user->empty() && env)
        *user = env;
    if (user->empty())
        return true;

    if (opt.password.file.empty() && !opt.password_env_given && entry && entry->has_password) {
        *password = entry->password;
        return true;
    }
    const std::string prompt = "Password for " + *user + "@" + opt.host + ": ";
    return qn_tools::read_password(opt.password, prompt.c_str(), password, err);
}

}  // namespace invoke
