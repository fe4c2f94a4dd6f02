// nginx started on a free loopback port with a configuration of the
// caller's, for the tests (nginx_fixture.h: a TLS proxy in front of
// quilan-serve) and the benchmark (a reference server). Its configuration,
// logs and temporary files live in a folder of the caller's; it ends with
// the process that started it and is stopped by stop() or the destructor.
#ifndef QN_TEST_SUPPORT_NGINX_H
#define QN_TEST_SUPPORT_NGINX_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qn_test {

// The nginx program, "" when none is installed.
std::string nginx_binary();

// The lines of an http block that keep nginx's temporary files in dir.
std::string nginx_temp_paths(const std::string &dir);

struct NginxLaunch {
    std::string binary;
    std::string dir;  // nginx.conf, nginx.out (its output), error.log
    // The configuration for a listener on 127.0.0.1:port.
    std::function<std::string(int port)> config;
    std::vector<std::string> env;  // changes, as exec_plan takes them
    int wait_ms = 10000;           // for it to accept connections
};

class NginxProcess {
public:
    NginxProcess() = default;
    ~NginxProcess() { stop(); }
    NginxProcess(const NginxProcess &) = delete;
    NginxProcess &operator=(const NginxProcess &) = delete;

    // Writes dir/nginx.conf for a port that is free a moment before and
    // starts nginx with it; true once it accepts connections there. The
    // port may be taken before nginx binds it: three tries. problem() says
    // what went wrong otherwise.
    bool start(const NginxLaunch &how);
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &problem() const { return problem_; }
    // Its error log so far.
    std::string error_log() const;
    // SIGTERM, then at most timeout_ms for it to end (SIGKILL after that).
    void stop(int timeout_ms = 5000);

private:
    bool start_once(const NginxLaunch &how);
    std::string dir_;
    std::string problem_;
    int port_ = -1;
    pid_t pid_ = -1;
};

}  // namespace qn_test

#endif
