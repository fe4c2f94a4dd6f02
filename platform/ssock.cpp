// Secure socket client: socket creation, connect, plain reads and writes
// with a time-out, bind, options and tear-down. The TLS half lives in
// ssock_tls.cpp.
#include "platform/ssock.h"

#include <cstddef>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/ssock_internal.h"
#include "platform/support.h"

namespace quilan::detail {

int64_t deadline_after(int timeout_ms)
{
    if (timeout_ms <= 0)
        return 0;
    return util_microseconds() + int64_t(timeout_ms) * 1000;
}

int64_t earlier(int64_t a, int64_t b)
{
    if (a == 0)
        return b;
    return b != 0 && b < a ? b : a;
}

int64_t io_deadline(const ssock_t *s)
{
    return earlier(deadline_after(s->timeout_ms), s->deadline_us);
}

bool deadline_passed(const ssock_t *s)
{
    return s->deadline_us != 0 && util_microseconds() >= s->deadline_us;
}

io_result wait_ready(int fd, short events, int64_t deadline)
{
    for (;;) {
        int wait_ms = -1;
        if (deadline != 0) {
            int64_t left = deadline - util_microseconds();
            if (left <= 0)
                return {io_status::timed_out, ETIMEDOUT};
            wait_ms = int((left + 999) / 1000);
        }
        struct pollfd p = {fd, events, 0};
        int rc = poll(&p, 1, wait_ms);
        if (rc > 0)
            return {};  // ready, or an error/hang-up that the next call reports
        if (rc < 0 && errno != EINTR)
            return {io_status::lost, errno};
        // rc == 0: loop once more so that the deadline check reports it.
    }
}

int fail(int err)
{
    util_set_socket_error(err);
    errno = err;
    return -1;
}

}  // namespace quilan::detail

using namespace quilan::detail;

namespace {

// A handle over fd, or null when it cannot be allocated (ENOMEM). A fd
// handed in by the caller stays the caller's when no handle is made
// (close_on_failure false).
ssock_t *make_handle(ssock_type_t type, int timeout_ms, int fd, int family, int64_t deadline_us,
                     bool close_on_failure)
{
    // The read-ahead buffer is written before it is read: only the fields
    // in front of it start zeroed, so that a handle's untouched buffer
    // pages are never faulted in.
    auto *s = static_cast<ssock_t *>(mempool_alloc(mempool_default(), sizeof(ssock_t)));
    if (s == nullptr) {
        if (close_on_failure)
            close(fd);
        return nullptr;
    }
    std::memset(static_cast<void *>(s), 0, offsetof(ssock_t, rbuf));
    s->type = type;
    s->fd = fd;
    s->family = family;
    s->timeout_ms = timeout_ms < 0 ? 0 : timeout_ms;
    s->deadline_us = deadline_us < 0 ? 0 : deadline_us;
    return s;
}

// The C result of a handle that could not be made: errno and the socket
// error from why.
ssock_t *no_handle(const io_result &why)
{
    fail(why.err);
    return nullptr;
}

// Plain connections receive with blocking calls bounded by SO_RCVTIMEO:
// a reply that has not arrived yet costs one receive that sleeps, not a
// receive that finds nothing, a poll and a second receive. Sends stay
// non-blocking (MSG_DONTWAIT) under the poll-bounded deadline. A socket
// that refuses the receive time-out is made non-blocking instead, so that
// receive() bounds its waits with poll.
void use_blocking_reads(ssock_t *s)
{
    struct timeval tv;
    tv.tv_sec = s->timeout_ms / 1000;
    tv.tv_usec = (s->timeout_ms % 1000) * 1000;
    const bool bounded = setsockopt(s->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    int flags = fcntl(s->fd, F_GETFL, 0);
    int wanted = bounded ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (flags >= 0 && wanted != flags)
        fcntl(s->fd, F_SETFL, wanted);
}

bool valid_type(ssock_type_t type) { return type == SSOCK_TYPE_PLAIN || type == SSOCK_TYPE_TLS; }

// A connect error as the callers read it: the kernel reports a socket
// bound to a local port whose connection already exists as "address not
// available"; the callers look for EADDRINUSE to try another port.
int connect_error(const ssock_t *s, int err)
{
    if (err != EADDRNOTAVAIL)
        return err;
    struct sockaddr_storage local;
    socklen_t len = sizeof local;
    if (getsockname(s->fd, reinterpret_cast<sockaddr *>(&local), &len) != 0)
        return err;
    in_port_t port = local.ss_family == AF_INET6
                         ? reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port
                         : reinterpret_cast<sockaddr_in *>(&local)->sin_port;
    return port != 0 ? EADDRINUSE : err;
}

// Connects the TCP socket, bounded by the deadline: ok, timed_out, or
// connect with the reason.
io_result tcp_connect(ssock_t *s, const struct sockaddr *addr, socklen_t addrlen, int64_t deadline)
{
    if (connect(s->fd, addr, addrlen) == 0)
        return {};
    if (errno != EINPROGRESS && errno != EINTR)
        return {io_status::connect, connect_error(s, errno)};
    if (io_result w = wait_ready(s->fd, POLLOUT, deadline); !w.ok())
        return w.status == io_status::timed_out ? w : io_result{io_status::connect, w.err};
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return {io_status::connect, errno};
    if (err != 0)
        return {io_status::connect, connect_error(s, err)};
    return {};
}

int connect_with(ssock_t *s, const struct sockaddr *addr, socklen_t addrlen, cert_auth_info *cert)
{
    int64_t deadline = deadline_after(s != nullptr ? s->timeout_ms : 0);
    io_result why;
    if (connect_until(s, addr, addrlen, cert, nullptr, deadline, deadline, &why) != 0)
        return fail(why.err);
    return 0;
}

// One receive into buf, plain or TLS, bounded by the time-out and the
// deadline: ok with *got > 0 bytes, end at the end of the stream, or why
// it failed. On a plain socket with blocking reads the receive itself
// waits (at most the time-out); once it gives up early (a signal) or the
// socket is non-blocking, poll waits for what is left of the wait. The
// receive's own time-out does not know the deadline: with one, poll waits
// first and the receive only takes what is there.
io_result receive(ssock_t *s, void *buf, size_t count, size_t *got)
{
    *got = 0;
    if (deadline_passed(s))
        return {io_status::timed_out, ETIMEDOUT};
    if (s->ssl != nullptr)
        return tls_read(s, buf, count, got);
    int64_t deadline = io_deadline(s);
    int flags = 0;
    if (s->deadline_us != 0) {
        if (io_result w = wait_ready(s->fd, POLLIN, deadline); !w.ok())
            return w;
        flags = MSG_DONTWAIT;
    }
    for (;;) {
        ssize_t n = recv(s->fd, buf, count, flags);
        if (n > 0) {
            *got = size_t(n);
            return {};
        }
        if (n == 0)
            return {io_status::end, 0};
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return transfer_failure(errno);
        if (io_result w = wait_ready(s->fd, POLLIN, deadline); !w.ok())
            return w;
    }
}

inline char *rdata(ssock_t *s) { return s->rbig ? s->rbig : s->rbuf; }

inline size_t rcap(const ssock_t *s) { return s->rbig ? s->rbig_size : size_t(SSOCK_READ_AHEAD); }

// Goes back to the handle's own buffer when the larger one is no longer
// asked for and what it holds fits there.
void drop_big(ssock_t *s)
{
    if (!s->rbig || s->rwant > SSOCK_READ_AHEAD || s->rend - s->rpos > SSOCK_READ_AHEAD)
        return;
    const size_t held = s->rend - s->rpos;
    memcpy(s->rbuf, s->rbig + s->rpos, held);
    mempool_free(mempool_default(), s->rbig);
    s->rbig = nullptr;
    s->rbig_size = 0;
    s->rpos = 0;
    s->rend = held;
}

// Refills the empty read-ahead buffer with one receive; its result.
io_result fill(ssock_t *s)
{
    drop_big(s);
    s->rpos = s->rend = 0;
    size_t got = 0;
    io_result r = receive(s, rdata(s), rcap(s), &got);
    s->rend = got;
    return r;
}

// Bytes held by the handle, filling it first when it holds none.
io_result fill_if_empty(ssock_t *s) { return s->rpos != s->rend ? io_result{} : fill(s); }

// Copies up to count buffered bytes out; the buffer holds at least one.
size_t hand_out(ssock_t *s, void *buf, size_t count)
{
    size_t avail = s->rend - s->rpos;
    size_t n = count < avail ? count : avail;
    memcpy(buf, rdata(s) + s->rpos, n);
    s->rpos += n;
    return n;
}

bool usable(const ssock_t *s) { return s != nullptr && s->fd >= 0; }

// The C result of a read: the bytes, 0 at the end of the stream, or -1
// with errno and the socket error set.
ssize_t read_result(const io_result &r, size_t got)
{
    if (r.ok())
        return ssize_t(got);
    return r.status == io_status::end ? 0 : fail(r.err);
}

}  // namespace

namespace quilan::detail {

int connect_until(ssock_t *s, const sockaddr *addr, socklen_t addrlen, cert_auth_info *cert,
                  tls_client **tls, int64_t tcp_deadline, int64_t deadline, io_result *why)
{
    if (s == nullptr || s->fd < 0 || addr == nullptr) {
        *why = {io_status::invalid, EINVAL};
        return -1;
    }
    if (deadline_passed(s)) {
        *why = {io_status::timed_out, ETIMEDOUT};
        return -1;
    }
    // The handle's own deadline (a call's) bounds both waits too.
    tcp_deadline = earlier(tcp_deadline, s->deadline_us);
    deadline = earlier(deadline, s->deadline_us);
    *why = tcp_connect(s, addr, addrlen, tcp_deadline);
    if (!why->ok())
        return -1;
    if (s->type == SSOCK_TYPE_TLS) {
        *why = tls_handshake(s, cert, tls, deadline);
        return why->ok() ? 0 : kTlsFailed;
    }
    use_blocking_reads(s);
    return 0;
}

ssock_t *ssock_create(ssock_type_t type, int timeout_ms, int family, int64_t deadline_us,
                      io_result *why)
{
    if (!valid_type(type)) {
        *why = {io_status::invalid, EINVAL};
        return nullptr;
    }
    // The socket comes non-blocking (SOCK_NONBLOCK): the connect, the TLS
    // handshake and TLS reads and writes wait through poll under the
    // time-out.
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *why = {io_status::connect, errno};
        return nullptr;
    }
    ssock_t *s = make_handle(type, timeout_ms, fd, family, deadline_us, true);
    *why = s ? io_result{} : io_result{io_status::connect, ENOMEM};
    return s;
}

int ssock_bind_local(ssock_t *s, const struct sockaddr *addr, socklen_t addrlen)
{
    if (s == nullptr || s->fd < 0 || addr == nullptr)
        return EINVAL;
    return bind(s->fd, addr, addrlen) < 0 ? errno : 0;
}

io_result ssock_recv(ssock_t *s, void *buf, size_t count, size_t *got)
{
    *got = 0;
    if (!usable(s) || (buf == nullptr && count > 0))
        return {io_status::invalid, EINVAL};
    if (count == 0)
        return {};
    if (s->rpos == s->rend) {
        // Large reads go straight into the caller's buffer.
        drop_big(s);
        if (count >= rcap(s))
            return receive(s, buf, count, got);
        if (io_result r = fill(s); !r.ok())
            return r;
    }
    *got = hand_out(s, buf, count);
    return {};
}

io_result ssock_recv_view(ssock_t *s, size_t count, const char **data, size_t *got)
{
    *got = 0;
    if (!usable(s) || data == nullptr)
        return {io_status::invalid, EINVAL};
    if (count == 0)
        return {};
    if (io_result r = fill_if_empty(s); !r.ok())
        return r;
    size_t avail = s->rend - s->rpos;
    size_t n = count < avail ? count : avail;
    *data = rdata(s) + s->rpos;
    s->rpos += n;
    *got = n;
    return {};
}

io_result ssock_recv_line(ssock_t *s, char *buf, size_t count, size_t *got)
{
    *got = 0;
    if (!usable(s) || (buf == nullptr && count > 0))
        return {io_status::invalid, EINVAL};
    if (count == 0)
        return {};
    if (io_result r = fill_if_empty(s); !r.ok())
        return r;
    size_t avail = s->rend - s->rpos;
    const void *lf = memchr(rdata(s) + s->rpos, '\n', avail < count ? avail : count);
    if (lf != nullptr)
        count = size_t(static_cast<const char *>(lf) - (rdata(s) + s->rpos)) + 1;
    *got = hand_out(s, buf, count);
    return {};
}

io_result ssock_send(ssock_t *s, const void *buf, size_t count, size_t *sent)
{
    *sent = 0;
    if (!usable(s) || (buf == nullptr && count > 0))
        return {io_status::invalid, EINVAL};
    if (count == 0)
        return {};
    if (deadline_passed(s))
        return {io_status::timed_out, ETIMEDOUT};
    if (s->ssl != nullptr)
        return tls_write(s, buf, count, sent);
    int64_t deadline = io_deadline(s);
    const char *p = static_cast<const char *>(buf);
    while (*sent < count) {
        ssize_t n = send(s->fd, p + *sent, count - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return transfer_failure(errno);
        if (io_result w = wait_ready(s->fd, POLLOUT, deadline); !w.ok())
            return w;
    }
    return {};
}

}  // namespace quilan::detail

extern "C" {

ssock_t *ssock_new(ssock_type_t type, int timeout_ms)
{
    io_result why;
    ssock_t *s = ssock_create(type, timeout_ms, AF_INET, 0, &why);
    return s ? s : no_handle(why);
}

ssock_t *ssock_new_ipv6(ssock_type_t type, int timeout_ms, const struct addrinfo *ai)
{
    if (ai == nullptr)
        return no_handle({io_status::invalid, EINVAL});
    io_result why;
    ssock_t *s = ssock_create(type, timeout_ms, ai->ai_family, 0, &why);
    return s ? s : no_handle(why);
}

ssock_t *ssock_new_fd(int fd, int timeout_ms)
{
    if (fd < 0) {
        fail(EINVAL);
        return nullptr;
    }
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int family =
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0 ? ss.ss_family : AF_INET;
    if (fcntl(fd, F_GETFL, 0) < 0) {
        fail(errno == EBADF ? EINVAL : errno);
        return nullptr;
    }
    ssock_t *s = make_handle(SSOCK_TYPE_PLAIN, timeout_ms, fd, family, 0, false);
    if (s == nullptr)
        return no_handle({io_status::no_memory, ENOMEM});
    use_blocking_reads(s);
    return s;
}

int ssock_connect(ssock_t *s, const struct sockaddr *addr, socklen_t addrlen)
{
    return connect_with(s, addr, addrlen, nullptr);
}

int ssock_connect_ipv6_with_cert(ssock_t *s, const struct addrinfo *ai, socklen_t addrlen,
                                 cert_auth_info *cert)
{
    if (ai == nullptr)
        return fail(EINVAL);
    return connect_with(s, ai->ai_addr, addrlen, cert);
}

int ssock_connect_cert(ssock_t *s, const struct sockaddr *addr, socklen_t addrlen,
                       cert_auth_info *cert)
{
    return connect_with(s, addr, addrlen, cert);
}

int ssock_bind(ssock_t *s, const struct sockaddr *addr, socklen_t addrlen)
{
    const int err = ssock_bind_local(s, addr, addrlen);
    return err != 0 ? fail(err) : 0;
}

int ssock_setsockopt(ssock_t *s, int level, int option, const void *value, socklen_t len)
{
    if (s == nullptr || s->fd < 0)
        return fail(EINVAL);
    if (setsockopt(s->fd, level, option, value, len) < 0)
        return fail(errno);
    return 0;
}

ssize_t ssock_read(ssock_t *s, void *buf, size_t count)
{
    size_t got = 0;
    io_result r = ssock_recv(s, buf, count, &got);
    return read_result(r, got);
}

ssize_t ssock_read_view(ssock_t *s, size_t count, const char **data)
{
    size_t got = 0;
    io_result r = ssock_recv_view(s, count, data, &got);
    return read_result(r, got);
}

size_t ssock_buffered(const ssock_t *s) { return s ? s->rend - s->rpos : 0; }

void ssock_read_ahead(ssock_t *s, size_t bytes)
{
    if (s == nullptr)
        return;
    s->rwant = bytes > SSOCK_READ_AHEAD ? bytes : 0;
    if (!s->rwant) {
        drop_big(s);
        return;
    }
    if (s->rbig_size >= bytes)
        return;
    // A larger buffer, the bytes held moved to its start; without memory
    // the handle goes on with the buffer it has.
    auto *big = static_cast<char *>(mempool_alloc(mempool_default(), bytes));
    if (!big)
        return;
    const size_t held = s->rend - s->rpos;
    memcpy(big, rdata(s) + s->rpos, held);
    mempool_free(mempool_default(), s->rbig);
    s->rbig = big;
    s->rbig_size = bytes;
    s->rpos = 0;
    s->rend = held;
}

ssize_t ssock_read_line(ssock_t *s, char *buf, size_t count)
{
    size_t got = 0;
    io_result r = ssock_recv_line(s, buf, count, &got);
    return read_result(r, got);
}

ssize_t ssock_write(ssock_t *s, const void *buf, size_t count)
{
    size_t sent = 0;
    io_result r = ssock_send(s, buf, count, &sent);
    if (r.ok())
        return ssize_t(sent);
    fail(r.err);
    return sent == 0 ? -1 : ssize_t(sent);
}

void ssock_set_deadline(ssock_t *s, int64_t deadline_us)
{
    if (s != nullptr)
        s->deadline_us = deadline_us < 0 ? 0 : deadline_us;
}

void ssock_delete(ssock_t *s)
{
    if (s == nullptr)
        return;
    tls_close(s);
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
    mempool_free(mempool_default(), s->rbig);
    mempool_free(mempool_default(), s);
}

}  // extern "C"
