// Many connections held open by the benchmark.
#include "held_conns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "harness.h"

namespace bench {
namespace {

// Opens many non-blocking loopback connections from one thread and keeps the good ones for later
// counting. open() starts connects up to the cap below, and an epoll loop hands each event to
// step(), which takes one connection through connect, send and reply; finish() books the outcome.
// Descriptors that were answered, or are connected and still waiting at the end, move into fds_,
// where still_open() probes them and close_all() closes them. A second open() adds to fds_ rather
// than replacing it.
constexpr int kInProgress = 512;

// fd is -1 before the start and again once the descriptor is closed or handed to fds_, so it marks
// a slot with nothing left to do.
struct conn {
    int fd = -1;
    bool connected = false;
    size_t sent = 0;
    std::string got;
};

enum class outcome {
    pending,
    answered,
    refused,
    closed,
    failed
};

int start_connect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect usually reports EINPROGRESS; step() picks up the real result later.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// One step of a connection on an epoll event.
outcome step(conn &c, uint32_t events, const std::string &request)
{
    if (!c.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return outcome::failed;
        if (!(events & EPOLLOUT))
            return outcome::pending;
        c.connected = true;
        if (request.empty())
            return outcome::answered;  // a silent connection is done once made
    }
    while (c.sent < request.size()) {
        const ssize_t w =
            send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
        if (w < 0)
            return errno == EAGAIN ? outcome::pending : outcome::closed;
        c.sent += static_cast<size_t>(w);
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n == 0)
            return c.got.empty() ? outcome::closed : outcome::refused;
        if (n < 0)
            break;
        c.got.append(buf, static_cast<size_t>(n));
    }
    if (errno != EAGAIN)
        return outcome::closed;
    const int status = answer_status(c.got);
    if (status == 0)
        return outcome::pending;
    return status >= 200 && status < 300 ? outcome::answered : outcome::refused;
}

}  // namespace

int answer_status(const std::string &got)
{
    const size_t head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return 0;
    const char *cl = strcasestr(got.c_str(), "\r\nContent-Length:");
    const long length = cl && cl < got.c_str() + head_end ? std::atol(cl + 17) : 0;
    if (got.size() < head_end + 4 + static_cast<size_t>(length))
        return 0;
    const size_t sp = got.find(' ');
    return sp == std::string::npos ? -1 : std::atoi(got.c_str() + sp + 1);
}

held_report held_connections::open(int port, int n, const std::string &request, double deadline_s)
{
    held_report rep;
    rep.wanted = n;
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        rep.failed = n;
        return rep;
    }
    std::vector<conn> conns(static_cast<size_t>(n));
    int started = 0, in_progress = 0;
    const double end = now() + deadline_s;
    double last_progress = now();
    auto finish = [&](int i, outcome o) {
        conn &c = conns[static_cast<size_t>(i)];
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        --in_progress;
        last_progress = now();
        if (c.connected)
            ++rep.connected;
        switch (o) {
            case outcome::answered:
                ++rep.answered;
                fds_.push_back(c.fd);
                c.fd = -1;
                return;
            case outcome::refused: ++rep.refused; break;
            case outcome::closed: ++rep.closed; break;
            default: ++rep.failed; break;
        }
        close(c.fd);
        c.fd = -1;
    };
    epoll_event events[256];
    while (now() < end) {
        while (started < n && in_progress < kInProgress) {
            conn &c = conns[static_cast<size_t>(started)];
            c.fd = start_connect(port);
            if (c.fd < 0) {
                ++rep.failed;
                ++started;
                continue;
            }
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
            ev.data.u32 = static_cast<uint32_t>(started);
            epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
            ++started;
            ++in_progress;
        }
        if (started == n && (in_progress == 0 || now() - last_progress > 1.0))
            break;
        const int got = epoll_wait(ep, events, 256, 50);
        for (int k = 0; k < got; ++k) {
            const int i = static_cast<int>(events[k].data.u32);
            conn &c = conns[static_cast<size_t>(i)];
            if (c.fd < 0)
                continue;
            const bool was_connected = c.connected;
            const outcome o = step(c, events[k].events, request);
            if (o != outcome::pending) {
                finish(i, o);
            } else if (!was_connected && c.connected) {
                last_progress = now();
                // Connected and request sent: only the reply is awaited.
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.u32 = static_cast<uint32_t>(i);
                epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
            }
        }
    }
    // What is still in progress stays open as it is: connected and waiting
    // for a reply, or not connected (given up).
    for (conn &c : conns) {
        if (c.fd < 0)
            continue;
        if (c.connected) {
            ++rep.connected;
            ++rep.waiting;
            fds_.push_back(c.fd);
        } else {
            ++rep.failed;
            close(c.fd);
        }
        c.fd = -1;
    }
    close(ep);
    return rep;
}

int held_connections::still_open()
{
    int open_count = 0;
    std::vector<pollfd> p;
    p.reserve(fds_.size());
    for (const int fd : fds_)
        p.push_back({fd, POLLIN | POLLRDHUP, 0});
    if (!p.empty())
        poll(p.data(), p.size(), 0);
    char buf[4096];
    for (const pollfd &q : p) {
        if (q.revents & (POLLERR | POLLHUP | POLLRDHUP)) {
            continue;
        }
        if (q.revents & POLLIN) {
            // A late reply (or an answer before closing): read it; the
            // connection counts as open unless it ends.
            ssize_t n;
            while ((n = recv(q.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {}
            if (n == 0)
                continue;
        }
        ++open_count;
    }
    return open_count;
}

void held_connections::close_all()
{
    for (const int fd : fds_)
        close(fd);
    // Emptying the list makes a second call, such as the destructor's, harmless: the numbers may
    // belong to other files by then.
    fds_.clear();
}

}  // namespace bench
