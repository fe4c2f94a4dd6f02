// The many-connection loopback peer (fanout_peer.h).
#include "support/fanout_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <unordered_map>

#include "support/clock.h"

namespace qn_test {
namespace {

// One connection: what came so far, and when (once the request is whole)
// its reply is due; -1 while it is not.
struct Client {
    // Also the connection's key in the table of run(), which closes it; a Client does not close it
    // on its own.
    int fd;
    std::string in;
    int64_t due = -1;
};

// Whether the bytes hold a whole request: a head and its Content-Length body.
bool request_complete(const std::string &in)
{
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    // Stays 0 without a Content-Length, so such a request is whole as soon as its head is.
    size_t body = 0;
    // p starts at the CR LF that ends the request line, so p + 2 is the start of a header line;
    // the last header's own CR LF is at end, which stops the loop.
    for (size_t p = in.find("\r\n"); p < end; p = in.find("\r\n", p + 2)) {
        static const char kName[] = "Content-Length:";
        if (strncasecmp(in.c_str() + p + 2, kName, sizeof kName - 1) == 0)
            body = std::strtoul(in.c_str() + p + 2 + sizeof kName - 1, nullptr, 10);
    }
    // With the blank line found at offset 60 and a body of 5, the request is whole from 69 bytes
    // on.
    return in.size() >= end + 4 + body;
}

}  // namespace

// Binds to port 0 so that the kernel picks a port, and reads it back with getsockname. When a step
// fails no thread is started: port() stays 0 and done_ is set, so that wait_done() returns at
// once.
FanoutPeer::FanoutPeer(std::string reply, int delay_ms, int connections, int timeout_ms)
    : reply_(std::move(reply)), delay_ms_(delay_ms), connections_(connections),
      timeout_ms_(timeout_ms)
{
    // Non-blocking, because run() accepts in a loop until accept4 has no more connections to give.
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, SOMAXCONN) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        done_ = true;
        return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last: run() uses the sockets and the pipe without a lock.
    thread_ = std::thread([this] { run(); });
}

FanoutPeer::~FanoutPeer()
{
    // Still -1 when the constructor failed before the pipe was made. The byte ends run() even
    // while connections are open.
    if (wake_[1] >= 0) {
        char c = 1;
        (void)!write(wake_[1], &c, 1);
    }
    // Joined before the descriptors are closed, as the thread polls them until it ends.
    if (thread_.joinable())
        thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

bool FanoutPeer::wait_done(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    return done_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return done_; });
}

// Each round sends the replies that are due, then sleeps in epoll until the next one is due, the
// idle limit is reached or a descriptor has something to read.
void FanoutPeer::run()
{
    // epoll and a table by descriptor, so that a thousand connections cost
    // a thousand events rather than a scan of all of them per event.
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::unordered_map<int, Client> clients;
    std::deque<int> waiting;  // connections whose reply is due, in due order
    auto watch = [ep](int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
    };
    int ended = 0;
    int64_t last_event = now_ms();
    // Without epoll nothing can be served: the loop is skipped and the end reported as usual.
    if (ep < 0 || !watch(listen_fd_) || !watch(wake_[0]))
        ended = connections_;
    epoll_event events[256];
    bool stop = false;
    while (!stop && ended < connections_) {
        const int64_t now = now_ms();
        // Replies that are due go out; each connection ends with its reply.
        while (!waiting.empty()) {
            auto it = clients.find(waiting.front());
            if (it != clients.end() && it->second.due > now)
                break;
            waiting.pop_front();
            if (it == clients.end())
                continue;
            (void)!send(it->first, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            close(it->first);
            clients.erase(it);
            ++answered_;
            ++ended;
            last_event = now;
        }
        if (ended >= connections_ || now - last_event > timeout_ms_)
            break;
        // With a limit of 5000 ms, the last event 1200 ms ago and the next reply due in 50 ms, the
        // wait is 3800 cut to 50.
        int64_t wait = timeout_ms_ - (now - last_event);
        if (!waiting.empty()) {
            auto it = clients.find(waiting.front());
            if (it != clients.end())
                wait = std::min<int64_t>(wait, it->second.due - now);
        }
        const int n = epoll_wait(ep, events, 256, static_cast<int>(std::max<int64_t>(wait, 0)));
        // After EINTR n is -1, so the loop over the events does nothing and the times are worked
        // out anew.
        if (n < 0 && errno != EINTR)
            break;
        for (int k = 0; k < n; ++k) {
            const int fd = events[k].data.fd;
            if (fd == wake_[0]) {
                stop = true;  // the destructor asks to stop
                break;
            }
            last_event = now_ms();
            if (fd == listen_fd_) {
                for (int c; (c = accept4(listen_fd_, nullptr, nullptr,
                                         SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                    if (watch(c))
                        clients.emplace(c, Client{c, {}, -1});
                    else
                        close(c);
                }
                continue;
            }
            auto it = clients.find(fd);
            if (it == clients.end())
                continue;
            Client &c = it->second;
            char buf[4096];
            // One buffer per event is enough: epoll is level-triggered here, so bytes left in the
            // socket bring another event.
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got > 0) {
                c.in.append(buf, size_t(got));
                // due < 0 keeps a request from being queued twice when more bytes follow it; a
                // negative delay never queues one, so the connection lasts until the client ends
                // it.
                if (c.due < 0 && delay_ms_ >= 0 && request_complete(c.in)) {
                    c.due = now_ms() + delay_ms_;
                    // The delay is the same for all and the clock is steady, so appending keeps
                    // the queue in due order.
                    waiting.push_back(fd);
                }
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                // Closed by the client (or failed): this connection ends.
                close(fd);
                clients.erase(it);
                ++ended;
            }
        }
    }
    // Those still open when the loop ended by the idle limit, by the destructor or by a failed
    // wait.
    for (auto &entry : clients)
        close(entry.first);
    if (ep >= 0)
        close(ep);
    std::lock_guard<std::mutex> lock(mu_);
    // Set last: answered_ is written without the lock, and a caller that saw done_ under it reads
    // the final count.
    done_ = true;
    done_cv_.notify_all();
}

long raise_open_files(long n)
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return -1;
    // The limit is never lowered. For n = 4096, a soft limit of 1024 and a hard one of 2048 give
    // 2048.
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < rlim_t(n)) {
        lim.rlim_cur =
            lim.rlim_max == RLIM_INFINITY ? rlim_t(n) : std::min(rlim_t(n), lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
        // Read again rather than assumed, so that a refused setrlimit returns the old limit.
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    return lim.rlim_cur == RLIM_INFINITY ? n : long(lim.rlim_cur);
}

}  // namespace qn_test
