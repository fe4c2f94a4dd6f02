// nginx as the reference server of the server section: started on a free
// loopback port with a configuration in the benchmark's temporary folder,
// answering every request (POST included) with a fixed body.
#ifndef QUILAN_BENCH_NGINX_PEER_H
#define QUILAN_BENCH_NGINX_PEER_H

#include <string>

#include "child_process.h"

namespace bench {

// The nginx binary, or "" when it is not installed.
std::string find_nginx();

class nginx_process {
public:
    // Writes the configuration into dir and starts binary; true once it
    // accepts connections. `why` says what went wrong otherwise.
    bool start(const std::string &binary, const std::string &dir, size_t body_bytes,
               std::string *why);
    int port() const { return port_; }
    void stop() { proc_.stop(SIGTERM); }

private:
    child_process proc_;
    int port_ = -1;
};

}  // namespace bench

#endif
