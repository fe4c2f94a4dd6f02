// A quilan-serve process for the round-trip benchmarks, and a capturing
// loopback listener.
#include "serve_peer.h"

#include "harness.h"
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

bool serve_process::start(const char *binary, const char *user, const char *password)
{
    return start_with(binary, user, password,
                      {"--bind", "127.0.0.1", "--http-port", "0", "--qlp-port", "0", "--https-port",
                       "0", "--qlps-port", "-1", "--workers", "4"},
                      false);
}

bool serve_process::start_with(const char *binary, const char *user, const char *password,
                               const std::vector<std::string> &options, bool plain_malloc,
                               const std::string &err_path)
{
    if (!binary || access(binary, X_OK) != 0)
        return false;
    qn_test::ServeLaunch how;
    how.binary = binary;
    how.args = options;
    how.args.push_back("--user");
    how.args.push_back(std::string(user) + ":admin");
    how.err_path = err_path;
    how.append_err = true;
    how.wait_ms = 5000;
    // The password goes by environment, never on the command line.
    how.env = {std::string("QN_SERVE_PASSWORD=") + password};
    if (plain_malloc)
        how.env.push_back("GLIBC_TUNABLES");
    proc_ = std::make_unique<qn_test::ServeProcess>(how);
    if (http_port() > 0)
        return true;
    proc_.reset();
    return false;
}

capture_listener::capture_listener()
{
    int port = 0;
    fd_ = listen_loopback(&port);
    if (fd_ >= 0)
        port_ = port;
}

capture_listener::~capture_listener()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string capture_listener::accept_capture(int idle_ms)
{
    std::string got;
    pollfd p{fd_, POLLIN, 0};
    // Gives up after 5 s without a client and returns an empty string.
    if (poll(&p, 1, 5000) <= 0)
        return got;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0)
        return got;
    char buf[4096];
    for (;;) {
        pollfd q{c, POLLIN, 0};
        // The client gets no reply and may keep its connection open, so a silence of idle_ms ends
        // the capture.
        if (poll(&q, 1, idle_ms) <= 0)
            break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(c);
    return got;
}

std::string random_password()
{
    unsigned char raw[16] = {};
    FILE *f = std::fopen("/dev/urandom", "rb");
    const size_t got = f ? std::fread(raw, 1, sizeof raw, f) : 0;
    if (f)
        std::fclose(f);
    std::string out;
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof raw; ++i) {
        const unsigned v = i < got ? raw[i] : static_cast<unsigned>(now() * 1e6) + i * 31;
        // Each byte gives two digits, high half first: 0xa7 becomes "a7", and 16 bytes make 32
        // characters.
        out += kHex[(v >> 4) & 15];
        out += kHex[v & 15];
    }
    return out;
}

long read_http_reply(int fd, std::string &buf)
{
    // Bytes past the previous reply are dropped here, so the caller must have one request
    // outstanding at a time.
    buf.clear();
    char tmp[8192];
    size_t head_end = std::string::npos;
    long length = -1;
    for (;;) {
        // Once found, the head's end is kept, so later rounds only compare sizes.
        if (head_end == std::string::npos) {
            head_end = buf.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const char *cl = strcasestr(buf.c_str(), "\r\nContent-Length:");
                // Without a length in the head, the body's end could not be told on a connection
                // that stays open.
                if (!cl || cl > buf.c_str() + head_end)
                    return -1;
                length = std::atol(cl + 17);
            }
        }
        // A head ending at offset 60 with length 100 needs 60 + 4 + 100 = 164 bytes; the result is
        // the body's 100.
        if (head_end != std::string::npos &&
            buf.size() >= head_end + 4 + static_cast<size_t>(length))
            return length;
        ssize_t n = read(fd, tmp, sizeof tmp);
        if (n <= 0)
            return -1;
        buf.append(tmp, static_cast<size_t>(n));
    }
}

}  // namespace bench
