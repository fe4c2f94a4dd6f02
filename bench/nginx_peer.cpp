// nginx as the reference server of the server section.
#include "nginx_peer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "loopback.h"

namespace bench {
namespace {

// A port that was free a moment ago (nginx binds it right after).
int free_port()
{
    int port = -1;
    const int fd = listen_loopback(&port);
    if (fd < 0)
        return -1;
    close(fd);
    return port;
}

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
      << "  client_body_temp_path " << dir << "/body;\n"
      << "  proxy_temp_path " << dir << "/proxy;\n"
      << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
      << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
      << "  scgi_temp_path " << dir << "/scgi;\n"
      << "  client_body_buffer_size 64k;\n"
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

std::string find_nginx()
{
    for (const char *p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

bool nginx_process::start(const std::string &binary, const std::string &dir, size_t body_bytes,
                          std::string *why)
{
    // The port is free when chosen but might be taken before nginx binds
    // it: a few tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        const std::string conf = dir + "/nginx.conf";
        {
            std::ofstream out(conf);
            out << config_text(dir, port_, body_bytes);
            if (!out) {
                *why = "cannot write " + conf;
                return false;
            }
        }
        const std::string log = dir + "/nginx.out";
        const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool started = proc_.start({binary, "-p", dir, "-c", conf, "-e", dir + "/error.log"},
                                         log_fd, log_fd, {}, true);
        if (log_fd >= 0)
            close(log_fd);
        if (!started) {
            *why = "cannot run " + binary;
            return false;
        }
        const double end = now() + 5.0;
        while (proc_.running() && now() < end) {
            const int fd = connect_loopback(port_);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            usleep(10000);
        }
        proc_.stop(SIGTERM);
    }
    std::ifstream err(dir + "/error.log");
    std::string line, last;
    while (std::getline(err, line))
        last = line;
    *why = "nginx did not start: " + last;
    return false;
}

}  // namespace bench
