#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace serve {
namespace {

std::string address_text(const sockaddr_storage &ss) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(ss).sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr, buf, sizeof buf);
    return buf;
}

}  // namespace

bool open_listener(const std::string &address, int port, Listener *out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
        std::fprintf(stderr, "quilan-serve: bad listen address %s: %s\n", address.c_str(),
                     gai_strerror(rc));
        return false;
    }
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "quilan-serve: socket: %s\n", std::strerror(errno));
        freeaddrinfo(res);
        return false;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (res->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 128) != 0) {
        std::fprintf(stderr, "quilan-serve: cannot listen on %s port %d: %s\n", address.c_str(),
                     port, std::strerror(errno));
        freeaddrinfo(res);
        close(fd);
        return false;
    }
    freeaddrinfo(res);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    out->fd = fd;
    out->port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 &>(ss).sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in &>(ss).sin_port);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

void accept_loop(const std::vector<Listener> &listeners, int stop_fd,
                 const std::function<void(size_t, int, std::string)> &on_accept) {
    std::vector<pollfd> fds;
    for (const Listener &l : listeners) fds.push_back({l.fd, POLLIN, 0});
    fds.push_back({stop_fd, POLLIN, 0});
    for (;;) {
        int n = poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "quilan-serve: poll: %s\n", std::strerror(errno));
            return;
        }
        if (fds.back().revents & POLLIN) return;
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            // Take what is waiting on this listener, a bounded number at a time.
            for (int k = 0; k < 64; ++k) {
                sockaddr_storage ss{};
                socklen_t len = sizeof ss;
                int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr *>(&ss), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    // Out of descriptors: the listener stays readable, so
                    // pause instead of spinning until some are released.
                    if (errno == EMFILE || errno == ENFILE) poll(nullptr, 0, 50);
                    break;
                }
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                on_accept(i, fd, address_text(ss));
            }
        }
    }
}

void close_listeners(std::vector<Listener> &listeners) {
    for (Listener &l : listeners) {
        if (l.fd >= 0) close(l.fd);
        l.fd = -1;
    }
}

}  // namespace serve
