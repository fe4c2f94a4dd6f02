// An appliance of a quilan-admin run: where it is, how its output names
// it, and the credentials it gets.
#ifndef QN_ADMIN_HOST_H
#define QN_ADMIN_HOST_H

#include <string>

namespace admin {

struct appliance_host {
    std::string name;  // as given, without brackets or port
    int port = 80;
    std::string user;      // empty: no user
    std::string password;  // the user's password on this host
    bool has_password = false;

    // "name:port", "[v6]:port" for an IPv6 address: how lines and errors
    // name the host.
    std::string label() const;
};

// HOST, HOST:PORT, a bare IPv6 address or [ADDR]:PORT, hosts without a
// port getting default_port; false for a bad port.
bool parse_host(const std::string &text, int default_port, appliance_host *out);

}  // namespace admin

#endif
