// A quilan-serve process for the round-trip benchmarks, and a one-shot
// loopback listener that captures the bytes a client sends.
#ifndef QUILAN_BENCH_SERVE_PEER_H
#define QUILAN_BENCH_SERVE_PEER_H

#include <sys/types.h>

#include <string>

namespace bench {

class serve_process {
public:
    // Starts binary on loopback with HTTP, HTTPS (its own self-signed
    // certificate) and QLP listeners and one admin user; false when it did
    // not start or print its ports.
    bool start(const char *binary, const char *user, const char *password);
    ~serve_process();
    int http_port() const { return http_; }
    int qlp_port() const { return qlp_; }
    int https_port() const { return https_; }

private:
    pid_t pid_ = -1;
    int http_ = -1, qlp_ = -1, https_ = -1;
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

// Reads one HTTP reply with a Content-Length body from fd; its size, or -1.
long read_http_reply(int fd, std::string &buf);

// A connected TCP socket to 127.0.0.1:port, or -1.

}  // namespace bench

#endif
