// Feeding fuzz input to code that reads from a connection: one end of a
// socket pair is handed to the code under test, the other is written from
// a thread and then shut for writing, so every read ends at the input's end.
#ifndef QN_FUZZ_FEED_H
#define QN_FUZZ_FEED_H

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace qn_fuzz {

// Writes data to fd, then shuts the write side; with drain, reads and drops
// everything the other end sends until it closes.
inline void feed_and_drain(int fd, const uint8_t *data, size_t size, bool drain)
{
    size_t off = 0;
    while (off < size) {
        ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    if (!drain)
        return;
    char sink[4096];
    for (;;) {
        ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
    }
}

// A socket pair whose far end is fed with the input on a thread.
// release_near() hands the near end to the code under test, which closes
// it. The thread is joined on destruction,
// after the near end is closed.
class FedSocket {
public:
    FedSocket(const uint8_t *data, size_t size, bool drain)
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) {
            fds_[0] = fds_[1] = -1;
            return;
        }
        int far = fds_[1];
        thread_ = std::thread([=] { feed_and_drain(far, data, size, drain); });
    }
    ~FedSocket()
    {
        if (fds_[0] >= 0)
            ::close(fds_[0]);
        if (thread_.joinable())
            thread_.join();
        if (fds_[1] >= 0)
            ::close(fds_[1]);
    }
    FedSocket(const FedSocket &) = delete;
    FedSocket &operator=(const FedSocket &) = delete;

    bool ok() const { return fds_[0] >= 0; }
    int release_near()
    {
        int fd = fds_[0];
        fds_[0] = -1;
        return fd;
    }

private:
    int fds_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace qn_fuzz

#endif
