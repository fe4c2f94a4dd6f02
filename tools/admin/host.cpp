// Host arguments of quilan-admin and how the host is named in its output.
#include "host.h"

#include "cli.h"

namespace admin {

std::string appliance_host::label() const
{
    const std::string p = std::to_string(port);
    return name.find(':') != std::string::npos ? "[" + name + "]:" + p : name + ":" + p;
}

bool parse_host(const std::string &h, int default_port, appliance_host *out)
{
    out->name = h;
    out->port = default_port;
    std::string port;
    if (!h.empty() && h[0] == '[') {
        const size_t close = h.find(']');
        if (close == std::string::npos || (close + 1 < h.size() && h[close + 1] != ':'))
            return false;
        out->name = h.substr(1, close - 1);
        if (close + 1 < h.size())
            port = h.substr(close + 2);
        else
            return true;
    } else {
        const size_t colon = h.find(':');
        if (colon == std::string::npos)
            return true;
        if (h.find(':', colon + 1) != std::string::npos)
            return true;  // a bare IPv6 address
        out->name = h.substr(0, colon);
        port = h.substr(colon + 1);
    }
    long n = 0;
    if (!qn_tools::parse_long(port.c_str(), 1, 65535, &n))
        return false;
    out->port = static_cast<int>(n);
    return true;
}

}  // namespace admin
