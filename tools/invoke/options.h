// Command-line options of quilan-invoke.
#ifndef QN_INVOKE_OPTIONS_H
#define QN_INVOKE_OPTIONS_H

#include <string>
#include <string_view>
#include <vector>

#include "limits.h"
#include "password.h"
#include "quilan/quilan.h"
#include "tls_options.h"

namespace invoke {

constexpr char kTool[] = "quilan-invoke";

enum class output_format {
    xml,
    json,
    text
};

struct options {
    std::string host;                // name or address, without brackets
    std::string api;                 // empty when the request comes from a file
    std::vector<std::string> pairs;  // NAME VALUE ...
    std::string request_file;        // "-" for standard input
    std::string user;                // -u, else the netrc login, else $QUILAN_USER
    qn_tools::password_source password;
    bool password_env_given = false;  // --password-env: above the netrc file
    bool netrc = false;               // --netrc or --netrc-file: the entry must be there
    bool netrc_optional = false;      // --netrc-optional
    std::string netrc_file;           // empty: $NETRC, else ~/.netrc
    qn_server_transport_t transport = QN_SERVER_TRANSPORT_HTTPS;
    int port = 0;  // 0: the transport's default
    qn_server_type_t server_type = QN_SERVER_TYPE_DORVAN;
    int major = 1, minor = 0;
    std::string ns;
    qn_tools::call_limits limits;
    bool keep_alive = false;
    qn_tools::tls_options tls;
    bool trace = false;
    bool verbose = false;
    long repeat = 1;
    int concurrency = 1;
    double duration_s = 0;  // load mode: run for this long
    output_format format = output_format::xml;
    bool pretty = false;      // JSON indented also when standard output is no terminal
    std::string output_file;  // empty: standard output

    bool load_mode() const { return repeat > 1 || concurrency > 1 || duration_s > 0; }
    bool tls_transport() const
    {
        return transport == QN_SERVER_TRANSPORT_HTTPS || transport == QN_SERVER_TRANSPORT_QLPS;
    }
    bool session_transport() const
    {
        return transport == QN_SERVER_TRANSPORT_QLP || transport == QN_SERVER_TRANSPORT_QLPS;
    }
    bool uses_netrc() const { return netrc || netrc_optional; }
    // The port the call goes to.
    int effective_port() const;
};

// Fills opt from argv. -1 when the call is to be made; otherwise the exit
// status (0 after --help or --version, 2 after a usage error, which has
// been printed).
int parse_options(int argc, char **argv, options *opt);

// The transport of a name ("http", "https", "qlp", "qlps"); false for
// another name.
bool transport_by_name(std::string_view name, qn_server_transport_t *out);
// The name of a transport.
const char *transport_name(qn_server_transport_t t);

}  // namespace invoke

#endif
