// The check of a kept connection before reuse: a look at the socket that
// never waits, through the TLS layer for TLS connections.
#include "platform/ssock_idle.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

namespace quilan::detail {
namespace {

// Plain: a peek of one byte without waiting. Nothing to read is the only
// good answer; a byte, the end of the stream or an error are not.
bool plain_idle(int fd)
{
    char byte;
    for (;;) {
        ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// TLS: when the socket has something to read, the TLS layer takes in what
// has arrived without waiting. Records without data leave it wanting more;
// data, a close notify, the end of the stream or an error do not.
bool tls_idle(ssock_t *s)
{
    SSL *ssl = s->ssl;
    if (SSL_pending(ssl) > 0)
        return false;
    struct pollfd p = {s->fd, POLLIN, 0};
    int rc;
    while ((rc = poll(&p, 1, 0)) < 0 && errno == EINTR) {}
    if (rc == 0)
        return true;
    if (rc < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0)
        return false;
    // The record layer must not wait for the rest of a record.
    const int flags = fcntl(s->fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    if ((flags & O_NONBLOCK) == 0 && fcntl(s->fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    ERR_clear_error();
    char byte;
    size_t got = 0;
    const int peeked = SSL_peek_ex(ssl, &byte, 1, &got);
    const int e = peeked == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, peeked);
    ERR_clear_error();
    if ((flags & O_NONBLOCK) == 0)
        fcntl(s->fd, F_SETFL, flags);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

}  // namespace

bool ssock_idle_usable(ssock_t *s)
{
    if (s == nullptr || s->fd < 0)
        return false;
    if (s->rpos != s->rend)
        return false;
    const int saved = errno;
    const bool usable = s->ssl != nullptr ? tls_idle(s) : plain_idle(s->fd);
    errno = saved;
    return usable;
}

}  // namespace quilan::detail
