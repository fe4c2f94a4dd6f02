// A loopback peer for runs over many hosts at once.
//
// One thread serves every connection on one port of 127.0.0.1 with epoll:
// it reads each request (an HTTP head and its Content-Length body) and,
// delay_ms after the request is complete, sends the reply and closes; with
// a negative delay it never answers and holds the connection until the
// client closes it. It stops after `connections` connections have ended
// (answered, or closed by the client), or when nothing happened for
// timeout_ms; the destructor wakes and joins it, so it never outlives its
// test.
#ifndef QN_TEST_SUPPORT_FANOUT_PEER_H
#define QN_TEST_SUPPORT_FANOUT_PEER_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qn_test {

class FanoutPeer {
public:
    FanoutPeer(std::string reply, int delay_ms, int connections, int timeout_ms = 5000);
    ~FanoutPeer();
    FanoutPeer(const FanoutPeer &) = delete;
    FanoutPeer &operator=(const FanoutPeer &) = delete;

    uint16_t port() const { return port_; }
    // Waits until the thread has ended; true if it did within timeout_ms.
    bool wait_done(int timeout_ms = 5000);
    // Requests answered, after wait_done.
    int answered() const { return answered_; }

private:
    void run();
    std::string reply_;
    int delay_ms_;
    int connections_;
    int timeout_ms_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    int answered_ = 0;
    std::mutex mu_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// Raises the soft limit of open descriptors to at least n (at most to the
// hard limit); the soft limit in force afterwards.
long raise_open_files(long n);

}  // namespace qn_test

#endif
