/*
 * Carries bytes over one socket, plain or TLS, and bounds its waits by the caller's deadline and a
 * process-wide shutdown deadline. Reads and writes try the operation first and call wait only when
 * the socket is not ready. Buffered reads collect in pending_, which feed and read_exact consume
 * from the front, so bytes beyond one request stay for the next. A completed write sets answered_,
 * after which await_data sleeps before it reads. For plain sockets that sleep registers the
 * descriptor in a list shared by all streams, through which set_shutdown_deadline wakes it.
 */
#include "stream.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

namespace serve {

// The monotonic clock does not jump when the wall time is set. Its values mean something only
// against other now_ms results, so deadlines must be built from it.
int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// INT64_MAX means that no shutdown has begun; std::min with it leaves the caller's deadline in
// force.
std::atomic<int64_t> g_shutdown_deadline{INT64_MAX};

// The receive time-out of idle waits: one fixed value, set once per
// connection rather than per wait; only the last piece before a deadline
// is shorter. The request, the deadline or a shutdown ends the wait.
constexpr int kIdleSliceMs = 200;

// The sockets of plain streams in an idle wait, so that a shutdown can
// end their receives at once.
std::mutex g_idle_mu;
std::vector<int> g_idle_fds;

}  // namespace

// The deadline is stored before the lock is taken. A stream entering receive_idle therefore either
// sees it under the same lock or is already in the list and has its receive ended here.
void set_shutdown_deadline(int64_t deadline_ms) {
    g_shutdown_deadline.store(deadline_ms);
    std::lock_guard<std::mutex> lock(g_idle_mu);
    for (int fd : g_idle_fds) ::shutdown(fd, SHUT_RD);
}

bool shutdown_started() { return g_shutdown_deadline.load(std::memory_order_relaxed) != INT64_MAX; }

void send_and_close(int fd, std::string_view bytes) {
    // MSG_NOSIGNAL keeps a peer that has already gone from raising SIGPIPE. The result does not
    // matter, as the connection ends either way.
    ssize_t rc = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)rc;
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

Stream::Stream(int fd, SSL_CTX *ctx, std::string peer) : fd_(fd), peer_(std::move(peer)) {
    if (ctx != nullptr) {
        ssl_ = SSL_new(ctx);
        if (ssl_ != nullptr && SSL_set_fd(ssl_, fd_) != 1) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (ssl_ != nullptr) {
            SSL_set_accept_state(ssl_);
        } else {
            // Never fall back to plain text on a TLS listener.
            ::close(fd_);
            // With fd_ at -1, handshake, read_some and write_all return Error at once and close
            // has nothing left to do.
            fd_ = -1;
        }
    }
}

Stream::~Stream() { close(); }

// Both members are reset once released, so a second call, such as the destructor's after
// drain_and_close, does nothing.
void Stream::close() {
    if (ssl_ != nullptr) {
        SSL_shutdown(ssl_);  // best effort on the non-blocking socket
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

IoResult Stream::wait(Wait what, int64_t deadline, int wake_fd) {
    for (;;) {
        int64_t left = std::min(deadline, g_shutdown_deadline.load()) - now_ms();
        if (left <= 0) return IoResult::Timeout;
        pollfd fds[2] = {{fd_, static_cast<short>(what == Wait::Read ? POLLIN : POLLOUT), 0},
                         {wake_fd, POLLIN, 0}};
        // Slices of at most 200 ms let the loop notice a shutdown deadline set meanwhile: with
        // 5000 ms left it polls for 200, then works out the remaining time afresh.
        int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(left > 200 ? 200 : left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoResult::Error;
        }
        if (n == 0) continue;
        // The socket is looked at before wake_fd, so arrived data wins when both are ready. Errors
        // and hang-ups also set revents; Ok then makes the caller retry, and the retry reports
        // them.
        if (fds[0].revents != 0) return IoResult::Ok;
        if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return IoResult::Shutdown;
    }
}

IoResult Stream::handshake(int64_t deadline, int wake_fd) {
    if (fd_ < 0) return IoResult::Error;
    if (ssl_ == nullptr) return IoResult::Ok;
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an old entry left there could
        // make a mere retry look like a failure.
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl_);
        if (rc == 1) return IoResult::Ok;
        int err = SSL_get_error(ssl_, rc);
        IoResult w;
        if (err == SSL_ERROR_WANT_READ) w = wait(Wait::Read, deadline, wake_fd);
        else if (err == SSL_ERROR_WANT_WRITE) w = wait(Wait::Write, deadline, wake_fd);
        else return IoResult::Error;
        if (w != IoResult::Ok) return w;
    }
}

IoResult Stream::await_data(int64_t deadline, int wake_fd) {
    if (!pending_.empty()) return IoResult::Ok;
    // Once an answer has gone out, the peer's next request has seldom
    // arrived yet. A plain stream then sleeps in one blocking receive (no
    // receive that finds nothing, no poll); a TLS stream waits before it
    // reads. A fresh connection's first request mostly has arrived.
    if (answered_) {
        if (ssl_ == nullptr) return receive_idle(deadline);
        // Bytes that OpenSSL has already taken off the socket would not wake poll, so the wait is
        // skipped while it holds some.
        if (SSL_has_pending(ssl_) == 0) {
            IoResult w = wait(Wait::Read, deadline, wake_fd);
            if (w != IoResult::Ok) return w;
        }
    }
    return fill(deadline, wake_fd);
}

bool Stream::set_receive_timeout(int ms) {
    if (ms == receive_timeout_ms_) return true;
    if (receive_timeout_ms_ < 0) {
        // The first idle wait makes the socket blocking; every other
        // receive and send passes MSG_DONTWAIT.
        int flags = fcntl(fd_, F_GETFL);
        if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    }
    // For ms = 200 this is 0 s and 200000 us. Zero would mean no time-out at all; receive_idle
    // passes only 1 to 200.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    receive_timeout_ms_ = ms;
    return true;
}

IoResult Stream::receive_idle(int64_t deadline) {
    if (fd_ < 0) return IoResult::Error;
    {
        std::lock_guard<std::mutex> lock(g_idle_mu);
        if (shutdown_started()) return IoResult::Shutdown;
        g_idle_fds.push_back(fd_);
    }
    IoResult r;
    char buf[16384];
    for (;;) {
        int64_t left = std::min(deadline, g_shutdown_deadline.load()) - now_ms();
        if (left <= 0) {
            r = IoResult::Timeout;
            break;
        }
        if (!set_receive_timeout(static_cast<int>(std::min<int64_t>(left, kIdleSliceMs)))) {
            r = IoResult::Error;
            break;
        }
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            pending_.append(buf, static_cast<size_t>(n));
            r = IoResult::Ok;
            break;
        }
        if (n == 0) {
            // A shutdown ends the receive as if the peer had closed.
            r = shutdown_started() ? IoResult::Shutdown : IoResult::Eof;
            break;
        }
        // EAGAIN means here that one slice ran out, so the loop goes round and checks the deadline
        // again.
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            r = IoResult::Error;
            break;
        }
    }
    // Every break leads here, so the descriptor leaves the list before the stream can close it. A
    // stale entry would let a shutdown hit another connection that was given the same number.
    std::lock_guard<std::mutex> lock(g_idle_mu);
    g_idle_fds.erase(std::find(g_idle_fds.begin(), g_idle_fds.end(), fd_));
    return r;
}

void Stream::drain_and_close() {
    constexpr int64_t kDrainMs = 2000;
    constexpr size_t kDrainBytes = 64 * 1024 * 1024;
    if (fd_ < 0) return;
    const int64_t deadline = now_ms() + kDrainMs;
    // Only the sending side ends here; the loop below still needs to receive.
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    else ::shutdown(fd_, SHUT_WR);
    char buf[16384];
    size_t total = 0;
    while (total < kDrainBytes) {
        size_t got = 0;
        if (read_some(buf, sizeof buf, &got, deadline) != IoResult::Ok) break;
        total += got;
    }
    close();
}

IoResult Stream::read_some(char *buf, size_t n, size_t *got, int64_t deadline, int wake_fd) {
    *got = 0;
    if (fd_ < 0) return IoResult::Error;
    for (;;) {
        if (ssl_ != nullptr) {
            ERR_clear_error();
            size_t done = 0;
            int rc = SSL_read_ex(ssl_, buf, n, &done);
            if (rc == 1) {
                *got = done;
                return IoResult::Ok;
            }
            int err = SSL_get_error(ssl_, rc);
            IoResult w;
            if (err == SSL_ERROR_ZERO_RETURN) return IoResult::Eof;
            // The direction to wait for is OpenSSL's choice: a TLS read may first have to write
            // protocol data, and a write may have to read.
            if (err == SSL_ERROR_WANT_READ) w = wait(Wait::Read, deadline, wake_fd);
            else if (err == SSL_ERROR_WANT_WRITE) w = wait(Wait::Write, deadline, wake_fd);
            else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return IoResult::Eof;
            else return IoResult::Error;
            if (w != IoResult::Ok) return w;
            continue;
        }
        ssize_t rc = ::recv(fd_, buf, n, MSG_DONTWAIT);
        if (rc > 0) {
            *got = static_cast<size_t>(rc);
            return IoResult::Ok;
        }
        if (rc == 0) return IoResult::Eof;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::Error;
        IoResult w = wait(Wait::Read, deadline, wake_fd);
        if (w != IoResult::Ok) return w;
    }
}

// Ok means that all bytes were handed to the socket or to TLS, not that the peer has them. No
// wake_fd is passed, so an answer under way is cut short only by an error or a deadline.
IoResult Stream::write_all(const char *data, size_t n, int64_t deadline) {
    if (fd_ < 0) return IoResult::Error;
    size_t off = 0;
    while (off < n) {
        if (ssl_ != nullptr) {
            ERR_clear_error();
            size_t done = 0;
            int rc = SSL_write_ex(ssl_, data + off, n - off, &done);
            if (rc == 1) {
                // Contexts from tls_server_context allow partial writes, so done may be less than
                // what was offered and the loop sends the rest.
                off += done;
                continue;
            }
            int err = SSL_get_error(ssl_, rc);
            IoResult w;
            if (err == SSL_ERROR_WANT_READ) w = wait(Wait::Read, deadline, -1);
            else if (err == SSL_ERROR_WANT_WRITE) w = wait(Wait::Write, deadline, -1);
            else return IoResult::Error;
            if (w != IoResult::Ok) return w;
            continue;
        }
        ssize_t rc = ::send(fd_, data + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (rc >= 0) {
            off += static_cast<size_t>(rc);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::Error;
        IoResult w = wait(Wait::Write, deadline, -1);
        if (w != IoResult::Ok) return w;
    }
    answered_ = true;
    return IoResult::Ok;
}

IoResult Stream::fill(int64_t deadline, int wake_fd) {
    char buf[16384];
    size_t got = 0;
    IoResult r = read_some(buf, sizeof buf, &got, deadline, wake_fd);
    if (r == IoResult::Ok) pending_.append(buf, got);
    return r;
}

IoResult Stream::feed(RequestParser &parser, int64_t deadline) {
    for (;;) {
        size_t used = 0;
        quilan::detail::feed_bytes(parser, pending_.data(), pending_.size(), &used);
        // Only the bytes the parser took are dropped, so the start of a following request stays in
        // pending_ for the next call.
        pending_.erase(0, used);
        if (parser.finished()) return IoResult::Ok;
        IoResult r = fill(deadline, -1);
        if (r != IoResult::Ok) return r;
    }
}

// Only a time-out is told apart for the parser; Eof, Error and Shutdown all reach status_at_end as
// false.
int read_framed(Stream &stream, RequestParser &parser, int64_t deadline) {
    IoResult r = stream.feed(parser, deadline);
    if (r == IoResult::Ok) return parser.status();
    return parser.status_at_end(r == IoResult::Timeout);
}

// On failure out is left alone and the bytes received so far stay buffered. With n = 0 it gives an
// empty string without reading.
IoResult Stream::read_exact(std::string *out, size_t n, int64_t deadline) {
    while (pending_.size() < n) {
        IoResult r = fill(deadline, -1);
        if (r != IoResult::Ok) return r;
    }
    out->assign(pending_, 0, n);
    pending_.erase(0, n);
    return IoResult::Ok;
}

}  // namespace serve
