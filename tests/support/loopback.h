// Loopback sockets of the tests and the benchmark.
#ifndef QN_TEST_SUPPORT_LOOPBACK_H
#define QN_TEST_SUPPORT_LOOPBACK_H

namespace qn_test {

// A connection to 127.0.0.1:port, -1 when it is refused. With rcvbuf, the
// receive buffer gets that size before connecting, so that the window is
// small from the start.
int connect_loopback(int port, int rcvbuf = 0);

// A loopback port that was free a moment ago.
int free_port();

}  // namespace qn_test

#endif
