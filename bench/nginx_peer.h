// nginx as the reference server of the server section: started on a free
// loopback port with a configuration in the benchmark's temporary folder
// (by the tests' NginxProcess, support/nginx.h), answering every request
// (POST included) with a fixed body.
#ifndef QUILAN_BENCH_NGINX_PEER_H
#define QUILAN_BENCH_NGINX_PEER_H

#include <string>

#include "support/nginx.h"

namespace bench {

class nginx_process {
public:
    // Writes the configuration into dir and starts binary; true once it
    // accepts connections. `why` says what went wrong otherwise.
    bool start(const std::string &binary, const std::string &dir, size_t body_bytes,
               std::string *why);
    int port() const { return proc_.port(); }
    void stop() { proc_.stop(); }

private:
    qn_test::NginxProcess proc_;
};

}  // namespace bench

#endif
