// nginx as the reference server of the server section.
#include "nginx_peer.h"

#include <sstream>

namespace bench {
namespace {

// Worker processes one per core; logs, pid and temporary files in dir; a
// request body up to 64 KiB is held in memory and discarded; kept
// connections serve as many requests as quilan-serve's (10000). No access
// log: quilan-serve writes none without --verbose.
std::string config_text(const std::string &dir, int port, size_t body_bytes)
{
    std::string body(body_bytes, 'x');
    std::ostringstream c;
    c << "worker_processes auto;\n"
      << "daemon off;\n"
      << "pid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/error.log;\n"
      << "events { worker_connections 16384; }\n"
      << "http {\n"
      << "  access_log off;\n"
      << qn_test::nginx_temp_paths(dir) << "  client_body_buffer_size 64k;\n"
      << "  client_max_body_size 64k;\n"
      << "  keepalive_requests 10000;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port << ";\n"
      << "    location / {\n"
      << "      default_type text/xml;\n"
      << "      return 200 \"" << body << "\";\n"
      << "    }\n"
      << "  }\n"
      << "}\n";
    return c.str();
}

}  // namespace

bool nginx_process::start(const std::string &binary, const std::string &dir, size_t body_bytes,
                          std::string *why)
{
    qn_test::NginxLaunch how;
    how.binary = binary;
    how.dir = dir;
    how.config = [&](int port) { return config_text(dir, port, body_bytes); };
    how.env = {"GLIBC_TUNABLES"};  // the C library's default malloc settings
    how.wait_ms = 5000;
    if (proc_.start(how))
        return true;
    std::istringstream err(proc_.error_log());
    std::string line, last;
    while (std::getline(err, line))
        last = line;
    *why = "nginx did not start: " + last;
    return false;
}

}  // namespace bench
