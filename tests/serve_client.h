// Client side of the quilan-serve tests that script an attack: connections
// from a chosen loopback address, whole HTTP answers read by their
// length, many connections read at once, timed calls, and waiting for the
// server's exit without stopping it. Every wait here is bounded.
#ifndef QN_TESTS_SERVE_CLIENT_H
#define QN_TESTS_SERVE_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/sanitizer.h"
#include "support/clock.h"
#include "support/serve.h"
#include "support/serve_requests.h"

namespace serve_client {

using qn_test::now_ms;

constexpr bool kSanitized = QN_ASAN || QN_TSAN;

// A TCP connection to 127.0.0.1:port from the loopback address `source`
// (127.0.0.2, ...); -1 when it cannot be made.
inline int connect_from(const char *source, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// One HTTP answer as it arrived.
struct http_answer {
    int status = 0;  // 0: no status line came
    std::string head, body;
    bool whole = false;  // a head and exactly the body its Content-Length announces
    bool closes() const { return head.find("\r\nConnection: close\r\n") != std::string::npos; }
};

// Splits what came for one answer (and nothing after it).
inline http_answer parse_answer(const std::string &got)
{
    http_answer a;
    if (got.compare(0, 9, "HTTP/1.1 ") == 0 && got.size() >= 12)
        a.status = std::atoi(got.c_str() + 9);
    const size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos)
        return a;
    a.head = got.substr(0, end + 2);
    a.body = got.substr(end + 4);
    const size_t at = a.head.find("\r\nContent-Length: ");
    a.whole = at != std::string::npos &&
              a.body.size() == std::strtoul(a.head.c_str() + at + 18, nullptr, 10);
    return a;
}

// Reads one answer on a kept connection: until the body its head announces
// has come, the peer closes or the deadline passes.
inline http_answer read_answer(int fd, int64_t deadline)
{
    std::string got;
    size_t total = std::string::npos;  // head and body, once the head is in
    char buf[65536];
    while (got.size() < total) {
        if (total == std::string::npos) {
            const size_t end = got.find("\r\n\r\n");
            const size_t at = got.find("\r\nContent-Length: ");
            if (end != std::string::npos && at != std::string::npos && at < end)
                total = end + 4 + std::strtoul(got.c_str() + at + 18, nullptr, 10);
            if (got.size() >= total)
                break;
        }
        const int64_t left = deadline - now_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return parse_answer(got);
}

// Reads every connection until its peer closes it or the deadline passes,
// all at once; what came on each.
inline std::vector<std::string> read_all(const std::vector<int> &fds, int64_t deadline)
{
    std::vector<std::string> got(fds.size());
    std::vector<pollfd> open;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i) {
        open.push_back({fds[i], POLLIN, 0});
        which.push_back(i);
    }
    char buf[65536];
    while (!open.empty()) {
        const int64_t left = deadline - now_ms();
        if (left <= 0 || poll(open.data(), open.size(), static_cast<int>(left)) <= 0)
            break;
        for (size_t k = open.size(); k-- > 0;) {
            if (open[k].revents == 0)
                continue;
            const ssize_t n = recv(open[k].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got[which[k]].append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                open.erase(open.begin() + static_cast<long>(k));
                which.erase(which.begin() + static_cast<long>(k));
            }
        }
    }
    return got;
}

inline void close_all(std::vector<int> &fds)
{
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    fds.clear();
}

// A whole server-version call on a fresh connection from `source`: its
// time in ms, or -1 when it was not answered with a passed result.
inline int64_t timed_version_call(int port, const char *source = "127.0.0.1")
{
    const int64_t start = now_ms();
    int fd = connect_from(source, port);
    if (fd < 0)
        return -1;
    qn_test::send_all(fd,
                      qn_test::raw_post(qn_test::kDorvanPath, qn_test::api_doc("<server-version/>"),
                                        "Connection: close\r\n"));
    http_answer a = read_answer(fd, start + 10000);
    close(fd);
    if (a.status != 200 || a.body.find("status=\"passed\"") == std::string::npos)
        return -1;
    return now_ms() - start;
}

// Waits at most timeout_ms for the process to end, leaving it to be
// reaped (by Server::stop); true once it has ended.
inline bool wait_exited(pid_t pid, int timeout_ms)
{
    for (const int64_t deadline = now_ms() + timeout_ms; now_ms() < deadline;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace serve_client

#endif
