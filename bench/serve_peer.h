// A quilan-serve process for the round-trip benchmarks (started by the
// tests' ServeProcess, support/serve_process.h), and a one-shot loopback
// listener that captures the bytes a client sends.
#ifndef QUILAN_BENCH_SERVE_PEER_H
#define QUILAN_BENCH_SERVE_PEER_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/serve_process.h"

namespace bench {

class serve_process {
public:
    // Starts binary on loopback with HTTP, HTTPS (its own self-signed
    // certificate) and QLP listeners, 4 workers and one admin user; false
    // when it did not start or print its ports.
    bool start(const char *binary, const char *user, const char *password);
    // Starts binary with `options` and one admin user; with plain_malloc
    // it runs without the benchmark's GLIBC_TUNABLES; its standard error
    // is appended to the file err_path ("": the benchmark's).
    bool start_with(const char *binary, const char *user, const char *password,
                    const std::vector<std::string> &options, bool plain_malloc,
                    const std::string &err_path = "");
    int http_port() const { return port("http"); }
    int qlp_port() const { return port("qlp"); }
    int https_port() const { return port("https"); }
    pid_t pid() const { return proc_ ? proc_->pid() : -1; }
    bool running() { return proc_ && proc_->running(); }
    // SIGTERM, then at most timeout_ms for it to end (SIGKILL after that);
    // its exit status, -1 when killed or not running.
    int stop(int timeout_ms = 5000) { return proc_ ? proc_->stop(timeout_ms) : -1; }

private:
    int port(const char *listener) const { return proc_ ? proc_->port(listener) : -1; }
    std::unique_ptr<qn_test::ServeProcess> proc_;
};

// Listens on 127.0.0.1; accept_capture() returns what the first client
// sent until it stopped for `idle_ms` (the listener closes after it).
class capture_listener {
public:
    capture_listener();
    ~capture_listener();
    int port() const { return port_; }
    std::string accept_capture(int idle_ms);

private:
    int fd_ = -1;
    int port_ = -1;
};

// A password made at random for one run of a benchmark server.
std::string random_password();

// Reads one HTTP reply with a Content-Length body from fd; its size, or -1.
long read_http_reply(int fd, std::string &buf);

}  // namespace bench

#endif
