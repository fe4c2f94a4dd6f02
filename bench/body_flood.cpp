// Many connections sending large bodies at once.
#include "body_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "harness.h"
#include "held_conns.h"

namespace bench {
namespace {

constexpr size_t kPiece = 64 * 1024;
constexpr int kConnectsInProgress = 256;  // per thread

struct conn {
    int fd = -1;
    size_t body_sent = 0;
    std::string got;
};

// Connects fd by fd with a few in progress, sends each the head; the
// connections made (fd -1 for the others).
void connect_all(int port, std::vector<conn> &conns, const std::string &head, double end)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    size_t next = 0;
    int in_progress = 0;
    epoll_event events[256];
    while ((next < conns.size() || in_progress > 0) && now() < end) {
        while (next < conns.size() && in_progress < kConnectsInProgress) {
            conn &c = conns[next];
            c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (c.fd >= 0 && connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 &&
                errno != EINPROGRESS) {
                close(c.fd);
                c.fd = -1;
            }
            if (c.fd >= 0) {
                epoll_event ev{};
                ev.events = EPOLLOUT;
                ev.data.u64 = next;
                epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
                ++in_progress;
            }
            ++next;
        }
        const int got = epoll_wait(ep, events, 256, 50);
        for (int k = 0; k < got; ++k) {
            conn &c = conns[events[k].data.u64];
            epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            --in_progress;
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 ||
                send(c.fd, head.data(), head.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(head.size())) {
                close(c.fd);
                c.fd = -1;
            }
        }
    }
    close(ep);
}

// Sends the body of c up to `allowed` bytes as far as its socket takes
// them and reads what came back; true once the connection has ended (its
// answer is whole, or it is gone).
bool step(conn &c, size_t body_bytes, size_t allowed, int *bodies_sent, int *status)
{
    static const std::string piece(kPiece, 'x');
    bool gone = false;
    while (c.body_sent < allowed) {
        const ssize_t w = send(c.fd, piece.data(), std::min(kPiece, allowed - c.body_sent),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0) {
            gone = w < 0 && errno != EAGAIN && errno != EINTR;
            break;
        }
        c.body_sent += static_cast<size_t>(w);
        *bodies_sent += c.body_sent == body_bytes;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            c.got.append(buf, static_cast<size_t>(n));
            continue;
        }
        gone |= n == 0 || (errno != EAGAIN && errno != EINTR);
        break;
    }
    *status = answer_status(c.got);
    return *status != 0 || gone;
}

// Sends every connection's body and reads its answer until each has ended
// or the time is up: as fast as the sockets take them, or (spread_s > 0)
// each body evenly over spread_s.
void send_bodies(std::vector<conn> &conns, size_t body_bytes, double spread_s, double end,
                 flood_report *r, std::mutex *mu)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    size_t open_count = 0;
    for (size_t i = 0; i < conns.size(); ++i) {
        if (conns[i].fd < 0)
            continue;
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = i;
        if (spread_s <= 0)
            epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
        ++open_count;
    }
    int sent = 0, closed = 0;
    std::map<int, int> answers;
    auto finish = [&](conn &c, int status) {
        if (spread_s <= 0)
            epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        --open_count;
        if (status > 0)
            ++answers[status];
        else
            ++closed;
    };
    epoll_event events[256];
    const double start = now();
    while (open_count > 0 && now() < end) {
        int status = 0;
        if (spread_s > 0) {
            const double share = std::min(1.0, (now() - start) / spread_s);
            const size_t allowed = static_cast<size_t>(share * static_cast<double>(body_bytes));
            for (conn &c : conns)
                if (c.fd >= 0 && step(c, body_bytes, allowed, &sent, &status))
                    finish(c, status);
            usleep(10000);
            continue;
        }
        const int got = epoll_wait(ep, events, 256, 50);
        for (int k = 0; k < got; ++k) {
            conn &c = conns[events[k].data.u64];
            if (c.fd < 0)
                continue;
            const bool was_sending = c.body_sent < body_bytes;
            if (step(c, body_bytes, body_bytes, &sent, &status)) {
                finish(c, status);
            } else if (was_sending && c.body_sent == body_bytes) {
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.u64 = events[k].data.u64;
                epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
            }
        }
    }
    for (conn &c : conns)
        if (c.fd >= 0)
            close(c.fd);
    close(ep);
    std::lock_guard<std::mutex> lock(*mu);
    r->bodies_sent += sent;
    r->closed += closed;
    r->unfinished += static_cast<int>(open_count);
    for (const auto &a : answers)
        r->answers[a.first] += a.second;
}

}  // namespace

flood_report flood_bodies(int port, int n, const std::string &head, size_t body_bytes,
                          double spread_s, int threads, double deadline_s)
{
    flood_report r;
    r.wanted = n;
    std::vector<std::vector<conn>> shares(static_cast<size_t>(threads));
    for (int i = 0; i < n; ++i)
        shares[static_cast<size_t>(i % threads)].emplace_back();
    const double t0 = now();
    const double end = t0 + deadline_s;
    std::vector<std::thread> workers;
    for (auto &share : shares)
        workers.emplace_back([&, port] { connect_all(port, share, head, end); });
    for (auto &w : workers)
        w.join();
    workers.clear();
    r.connect_s = now() - t0;
    for (const auto &share : shares)
        for (const conn &c : share)
            (c.fd >= 0 ? r.connected : r.failed)++;
    std::mutex mu;
    const double b0 = now();
    for (auto &share : shares)
        workers.emplace_back([&] { send_bodies(share, body_bytes, spread_s, end, &r, &mu); });
    for (auto &w : workers)
        w.join();
    r.seconds = now() - b0;
    return r;
}

}  // namespace bench
