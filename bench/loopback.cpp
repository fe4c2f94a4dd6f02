// Loopback TCP helpers of the benchmarks.
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback.h"

namespace bench {

// Makes loopback TCP connections and moves bytes over them. listen_loopback() binds to port 0, so
// the kernel picks a free port that getsockname() reads back; tcp_pair() connects to such a
// listener, accepts the other end and drops the listener. body_sender runs write_all() on its own
// thread, so the caller can read the other end meanwhile. Returned descriptors belong to the
// caller, but one given to body_sender is closed by its thread.
int listen_loopback(int *port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(int port)
{
    const int fd = qn_test::connect_loopback(port);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool tcp_pair(int *client, int *server)
{
    int port = 0;
    const int lst = listen_loopback(&port);
    if (lst < 0)
        return false;
    // The kernel completes the connect through the listen backlog, so it can precede accept() on
    // the same thread.
    const int c = connect_loopback(port);
    if (c < 0) {
        close(lst);
        return false;
    }
    int s = accept(lst, nullptr, nullptr);
    close(lst);
    if (s < 0) {
        close(c);
        return false;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *client = c;
    *server = s;
    return true;
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

body_sender::body_sender(int fd, const std::string &data)
    : thread_([fd, &data] {
          write_all(fd, data.data(), data.size());
          close(fd);
      })
{}

body_sender::~body_sender() { join(); }

void body_sender::join()
{
    // False after the first join, so the destructor may follow an explicit join().
    if (thread_.joinable())
        thread_.join();
}

}  // namespace bench
