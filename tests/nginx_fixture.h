// Test fixture: nginx as a TLS terminator and reverse proxy in front of a
// quilan-serve, on a free loopback port (support/nginx.h starts it).
// Everything it uses lives in a folder of its own under the test's
// temporary directory: the configuration, a self-signed certificate for
// 127.0.0.1 and localhost (made with the openssl program), the password
// file of its Basic authentication, its pid file, error and access logs. It
// runs in the foreground as a single process, ends with the test process,
// and is stopped by the destructor, also when the test fails.
#ifndef QN_TESTS_NGINX_FIXTURE_H
#define QN_TESTS_NGINX_FIXTURE_H

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/nginx.h"
#include "support/serve.h"

namespace qn_test {

struct NginxOptions {
    int upstream_port = -1;                   // quilan-serve's HTTP listener
    std::string keepalive_timeout = "300ms";  // idle time before nginx closes
    int keepalive_requests = 3;               // requests per connection
    // Users of the location with nginx's own Basic authentication.
    std::vector<std::pair<std::string, std::string>> users = {{kAdminUser, kAdminPassword}};
};

// One nginx listening with TLS on 127.0.0.1:port(). /apis/ asks for Basic
// authentication itself (its own 401 pages) before it passes requests on;
// every other path is passed on at once. Replies are passed on as they
// come (no buffering), so a chunked upstream reply reaches the client
// chunked. The access log holds one line per request: the connection's
// number, the request's number on it, and the status.
class Nginx {
public:
    static std::string binary() { return nginx_binary(); }

    explicit Nginx(NginxOptions o) : opt_(std::move(o))
    {
        static int count = 0;
        dir_ = temp_dir() + "/nginx." + std::to_string(++count);
        mkdir(dir_.c_str(), 0700);
        if (!make_certificate() || !make_passwords())
            return;
        NginxLaunch how;
        how.binary = binary();
        how.dir = dir_;
        how.config = [this](int port) { return config(port); };
        if (!proc_.start(how))
            problem_ = proc_.problem();
    }
    ~Nginx() { stop(); }
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    bool ok() const { return proc_.pid() > 0; }
    int port() const { return proc_.port(); }
    // The self-signed certificate, which clients take as their CA.
    std::string cert_file() const { return dir_ + "/cert.pem"; }
    std::string error_log() const { return proc_.error_log(); }
    // What went wrong while setting up, for the failure message.
    const std::string &problem() const { return problem_; }

    struct Request {
        long connection;
        long number;  // on its connection, from 1
        int status;
    };
    // nginx writes a request's line after it has sent the reply: with
    // at_least, waits up to 3 s for that many lines.
    std::vector<Request> requests(size_t at_least = 0) const
    {
        std::vector<Request> out;
        for (int waited_ms = 0;; waited_ms += 10) {
            out.clear();
            std::istringstream in(qn_test::read_file(dir_ + "/access.log"));
            Request r{};
            while (in >> r.connection >> r.number >> r.status)
                out.push_back(r);
            if (out.size() >= at_least || waited_ms >= 3000)
                return out;
            usleep(10000);
        }
    }

    void stop() { proc_.stop(3000); }

private:
    bool make_certificate()
    {
        const std::string openssl = find_program("openssl");
        RunResult r = run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                           "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                           "-keyout", dir_ + "/key.pem", "-out", cert_file()},
                          {}, 20000);
        if (openssl.empty() || r.status != 0) {
            problem_ = "openssl req failed: " + r.err;
            return false;
        }
        return true;
    }

    bool make_passwords()
    {
        const std::string openssl = find_program("openssl");
        std::string lines;
        for (const auto &[user, password] : opt_.users) {
            RunResult r = run({openssl, "passwd", "-apr1", password}, {}, 20000);
            if (r.status != 0 || r.out.empty()) {
                problem_ = "openssl passwd failed: " + r.err;
                return false;
            }
            lines += user + ":" + r.out.substr(0, r.out.find('\n')) + "\n";
        }
        std::ofstream(dir_ + "/htpasswd") << lines;
        return true;
    }

    std::string config(int port) const
    {
        const std::string d = dir_;
        const std::string up = "http://127.0.0.1:" + std::to_string(opt_.upstream_port);
        std::ostringstream c;
        c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
          << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log info;\n"
          << "events { worker_connections 64; }\n"
          << "http {\n"
          << "  log_format counted '$connection $connection_requests $status';\n"
          << "  access_log " << d << "/access.log counted;\n"
          << nginx_temp_paths(d) << "  keepalive_timeout " << opt_.keepalive_timeout << ";\n"
          << "  keepalive_requests " << opt_.keepalive_requests << ";\n"
          << "  server {\n"
          << "    listen 127.0.0.1:" << port << " ssl;\n"
          << "    server_name localhost;\n"
          << "    ssl_certificate " << cert_file() << ";\n"
          << "    ssl_certificate_key " << d << "/key.pem;\n"
          << "    proxy_http_version 1.1;\n"
          << "    proxy_set_header Connection \"\";\n"
          << "    proxy_buffering off;\n"
          << "    location /apis/ {\n"
          << "      auth_basic \"quilan test\";\n"
          << "      auth_basic_user_file " << d << "/htpasswd;\n"
          << "      proxy_pass " << up << ";\n"
          << "    }\n"
          << "    location / { proxy_pass " << up << "; }\n"
          << "  }\n"
          << "}\n";
        return c.str();
    }

    NginxOptions opt_;
    std::string dir_;
    std::string problem_;
    NginxProcess proc_;
};

}  // namespace qn_test

#endif
