// Users and passwords of quilan-admin's hosts from the command line, the
// environment, a netrc file and the password sources.
#include "credentials.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "netrc.h"

namespace admin {
namespace {

// Each host's netrc entry, if any: its password, and its login for a run
// without -u.
bool from_netrc(const credential_sources &src, std::vector<appliance_host> *hosts, std::string *err)
{
    const std::string path =
        src.netrc_file.empty() ? qn_tools::netrc_default_path() : src.netrc_file;
    if (path.empty()) {
        if (src.netrc == netrc_use::optional)
            return true;
        *err = "no netrc file: neither $NETRC nor a home directory is set";
        return false;
    }
    if (src.netrc == netrc_use::required && access(path.c_str(), F_OK) != 0) {
        *err = "cannot read the netrc file " + path + ": " + std::strerror(errno);
        return false;
    }
    for (appliance_host &h : *hosts) {
        const auto entry = qn_tools::netrc_lookup(path, h.name, src.user, err);
        if (!err->empty())
            return false;
        if (!entry)
            continue;
        if (src.user.empty() && entry->has_login)
            h.user = entry->login;
        if (entry->has_password) {
            h.password = entry->password;
            h.has_password = true;
        }
    }
    return true;
}

}  // namespace

bool assign_credentials(const credential_sources &src, std::vector<appliance_host> *hosts,
                        std::string *err)
{
    for (appliance_host &h : *hosts)
        h.user = src.user;
    if (src.netrc != netrc_use::off && !from_netrc(src, hosts, err))
        return false;
    if (const char *env = std::getenv("QUILAN_USER"))
        for (appliance_host &h : *hosts)
            if (h.user.empty())
                h.user = env;
    std::vector<appliance_host *> waiting;
    for (appliance_host &h : *hosts)
        if (!h.user.empty() && !h.has_password)
            waiting.push_back(&h);
    if (waiting.empty())
        return true;
    const std::string prompt = "Password for " + waiting[0]->user + "@" + waiting[0]->name + ": ";
    std::string password;
    if (!qn_tools::read_password(src.password, prompt.c_str(), &password, err))
        return false;
    for (appliance_host *h : waiting) {
        h->password = password;
        h->has_password = true;
    }
    return true;
}

}  // namespace admin
