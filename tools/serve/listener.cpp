// Listening sockets: opening one on an address and port, closing them, and
// the address text of a peer.
#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace serve {
namespace {

// Connections the kernel completes before the loops take them: room for
// a burst of thousands (the system's own limit caps it).
constexpr int kBacklog = 4096;

}  // namespace

std::string address_text(const sockaddr_storage &ss)
{
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(ss).sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr, buf, sizeof buf);
    return buf;
}

bool open_listener(const std::string &address, int port, listener *out)
{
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
    // An IPv6 address serves IPv6 only: the address given is the one served.
    if (res->ai_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, kBacklog) != 0) {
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

void close_listeners(std::vector<listener> &listeners)
{
    for (listener &l : listeners) {
        if (l.fd >= 0)
            close(l.fd);
        l.fd = -1;
    }
}

}  // namespace serve
