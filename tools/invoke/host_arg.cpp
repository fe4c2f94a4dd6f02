// Reading the HOST argument: plain names and addresses, ports, IPv6
// addresses with and without brackets, and URLs.
#include "host_arg.h"

#include <cctype>

#include "cli.h"
#include "options.h"

namespace invoke {
namespace {

bool take_port(std::string_view text, std::string_view arg, int *port, std::string *err)
{
    long n = 0;
    if (!qn_tools::parse_long(std::string(text).c_str(), 1, 65535, &n)) {
        *err = "bad port in '" + std::string(arg) + "': a number from 1 to 65535";
        return false;
    }
    *port = static_cast<int>(n);
    return true;
}

// HOST, HOST:PORT, [ADDR], [ADDR]:PORT and, when bare_v6, an IPv6 address
// without brackets.
bool authority(std::string_view a, std::string_view arg, bool bare_v6, host_arg *out,
               std::string *err)
{
    std::string_view port;
    bool has_port = false;
    if (!a.empty() && a[0] == '[') {
        const size_t close = a.find(']');
        if (close == std::string_view::npos || (close + 1 < a.size() && a[close + 1] != ':') ||
            a.substr(1, close - 1).find(':') == std::string_view::npos) {
            *err = "bad address in '" + std::string(arg) + "': use [IPV6]:PORT";
            return false;
        }
        out->host = std::string(a.substr(1, close - 1));
        has_port = close + 1 < a.size();
        port = has_port ? a.substr(close + 2) : std::string_view();
    } else {
        const size_t colon = a.find(':');
        if (colon != std::string_view::npos && a.find(':', colon + 1) != std::string_view::npos) {
            if (!bare_v6) {
                *err = "bad address in '" + std::string(arg) + "': put an IPv6 address in [ ]";
                return false;
            }
            out->host = std::string(a);  // an IPv6 address: its colons are no port
        } else {
            out->host = std::string(a.substr(0, colon));
            has_port = colon != std::string_view::npos;
            if (has_port)
                port = a.substr(colon + 1);
        }
    }
    if (out->host.empty()) {
        *err = "no host name in '" + std::string(arg) + "'";
        return false;
    }
    return !has_port || take_port(port, arg, &out->port, err);
}

}  // namespace

bool parse_host_arg(std::string_view arg, host_arg *out, std::string *err)
{
    *out = host_arg{};
    const size_t sep = arg.find("://");
    if (sep == std::string_view::npos)
        return authority(arg, arg, true, out, err);
    // The scheme is the transport's name, in any case.
    std::string name(arg.substr(0, sep));
    for (char &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out->has_transport = transport_by_name(name, &out->transport);
    if (!out->has_transport) {
        *err = "unknown scheme '" + std::string(arg.substr(0, sep)) + "' in '" + std::string(arg) +
               "': use http, https, qlp or qlps";
        return false;
    }
    std::string_view rest = arg.substr(sep + 3);
    const size_t end = rest.find_first_of("/?#");
    const std::string_view auth = rest.substr(0, end);
    const std::string_view path = end == std::string_view::npos ? "" : rest.substr(end);
    if (!path.empty() && path != "/") {
        *err = "a URL here names the server only, not '" + std::string(path) +
               "': the server type (--server-type) sets the path";
        return false;
    }
    if (auth.find('@') != std::string_view::npos) {
        *err = "a URL here holds no user or password: give --user (and a password source)";
        return false;
    }
    return authority(auth, arg, false, out, err);
}

}  // namespace invoke
