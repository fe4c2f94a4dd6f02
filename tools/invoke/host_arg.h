// The HOST argument of quilan-invoke: a name or address, with a port and,
// as a URL, with the transport.
#ifndef QN_INVOKE_HOST_ARG_H
#define QN_INVOKE_HOST_ARG_H

#include <string>
#include <string_view>

#include "quilan/quilan.h"

namespace invoke {

struct host_arg {
    std::string host;  // without brackets
    int port = 0;      // 0: none given
    bool has_transport = false;
    qn_server_transport_t transport = QN_SERVER_TRANSPORT_HTTPS;
};

// Reads HOST, HOST:PORT, [V6ADDR], [V6ADDR]:PORT, a bare IPv6 address, or
// a URL SCHEME://AUTHORITY[/] with one of the schemes http, https, qlp and
// qlps and an AUTHORITY of the forms before (an IPv6 address in brackets).
// A URL's path, query or user is refused: the server type decides the path
// and credentials never go on the command line. False with a message in
// *err.
bool parse_host_arg(std::string_view arg, host_arg *out, std::string *err);

}  // namespace invoke

#endif
