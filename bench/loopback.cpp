// Loopback TCP helpers of the benchmarks.
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

bool tcp_pair(int *client, int *server)
{
    int lst = socket(AF_INET, SOCK_STREAM, 0);
    if (lst < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lst, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lst, 1) != 0 ||
        getsockname(lst, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(lst);
        return false;
    }
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (c >= 0)
            close(c);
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
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
{
}

body_sender::~body_sender() { join(); }

void body_sender::join()
{
    if (thread_.joinable())
        thread_.join();
}

}  // namespace bench
