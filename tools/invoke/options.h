// Command-line options of quilan-invoke.
#ifndef QN_INVOKE_OPTIONS_H
#define QN_INVOKE_OPTIONS_H

#include <string>
#include <vector>

#include "quilan/quilan.h"

namespace invoke {

struct Options {
    std::string host;
    std::string api;                    // empty when the request comes from a file
    std::vector<std::string> pairs;     // NAME VALUE ...
    std::string request_file;           // "-" for standard input
    std::string user;
    std::string password_env = "QUILAN_PASSWORD";
    qn_server_transport_t transport = QN_SERVER_TRANSPORT_HTTPS;
    int port = 0;                       // 0: the transport's default
    qn_server_type_t server_type = QN_SERVER_TYPE_DORVAN;
    int major = 1, minor = 0;
    std::string ns;
    int timeout = 30;
    bool keep_alive = false;
    std::string ca_file, cert_file, key_file;
    bool verify = false, verify_host = false;
    bool trace = false;
    long repeat = 1;
    int concurrency = 1;
};

// Fills opt from argv; false with a message in *err for a usage error.
bool parse_options(int argc, char **argv, Options *opt, std::string *err);
void print_usage(const char *prog);

} // namespace invoke

#endif
