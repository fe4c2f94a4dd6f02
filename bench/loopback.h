// Loopback TCP helpers of the benchmarks.
#ifndef QUILAN_BENCH_LOOPBACK_H
#define QUILAN_BENCH_LOOPBACK_H

#include <string>
#include <thread>

namespace bench {

// A listening socket on 127.0.0.1 and its free port; -1 on failure.
int listen_loopback(int *port);

// A connection to 127.0.0.1:port with TCP_NODELAY; -1 on failure.
int connect_loopback(int port);

// A connected pair of TCP sockets on 127.0.0.1; false on failure.
bool tcp_pair(int *client, int *server);

// Writes all of `data` to fd on a thread of its own and then closes fd.
class body_sender {
public:
    body_sender(int fd, const std::string &data);
    ~body_sender();
    void join();

private:
    std::thread thread_;
};

// Writes all bytes; false on failure.
bool write_all(int fd, const char *p, size_t n);

}  // namespace bench

#endif
