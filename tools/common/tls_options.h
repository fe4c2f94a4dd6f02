// The TLS options that both clients take.
#ifndef QN_TOOLS_TLS_OPTIONS_H
#define QN_TOOLS_TLS_OPTIONS_H

#include <string>

namespace qn_tools {

struct tls_options {
    std::string ca_file, ca_dir;      // trusted CAs in place of the system's
    std::string cert_file, key_file;  // client certificate and key
    bool insecure = false;            // no chain and no host-name check
};

// The warning that --insecure prints once on standard error.
void warn_insecure(const char *tool);

}  // namespace qn_tools

#endif
