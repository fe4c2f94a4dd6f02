// A quilan-serve process for the round-trip benchmarks, and a capturing
// loopback listener.
#include "serve_peer.h"

#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

bool serve_process::start(const char *binary, const char *user, const char *password)
{
    int out[2];
    if (!binary || access(binary, X_OK) != 0 || pipe(out) != 0)
        return false;
    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the benchmark
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        // The password goes by environment, never on the command line.
        std::string env = std::string("QN_SERVE_PASSWORD=") + password;
        putenv(const_cast<char *>(env.c_str()));
        std::string who = std::string(user) + ":admin";
        execl(binary, binary, "--bind", "127.0.0.1", "--http-port", "0", "--qlp-port", "0",
              "--https-port", "0", "--qlps-port", "-1", "--workers", "4", "--user", who.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    FILE *f = fdopen(out[0], "r");
    char line[256] = {};
    pollfd p{out[0], POLLIN, 0};
    const bool ready = poll(&p, 1, 5000) > 0 && std::fgets(line, sizeof line, f);
    std::fclose(f);
    if (!ready)
        return false;
    const char *h = std::strstr(line, "http=");
    const char *q = std::strstr(line, "qlp=");
    const char *t = std::strstr(line, "https=");
    http_ = h ? std::atoi(h + 5) : -1;
    qlp_ = q ? std::atoi(q + 4) : -1;
    https_ = t ? std::atoi(t + 6) : -1;
    return http_ > 0;
}

serve_process::~serve_process()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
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
    if (poll(&p, 1, 5000) <= 0)
        return got;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0)
        return got;
    char buf[4096];
    for (;;) {
        pollfd q{c, POLLIN, 0};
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

long read_http_reply(int fd, std::string &buf)
{
    buf.clear();
    char tmp[8192];
    size_t head_end = std::string::npos;
    long length = -1;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = buf.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const char *cl = strcasestr(buf.c_str(), "\r\nContent-Length:");
                if (!cl || cl > buf.c_str() + head_end)
                    return -1;
                length = std::atol(cl + 17);
            }
        }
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
