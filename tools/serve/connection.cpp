// A connection's socket: non-blocking reads, the server side of the TLS
// handshake, the half-close and the close; the refusal of a fresh socket.
#include "connection.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace serve {

// Carries one connection's bytes over a plain socket or, once start_tls has set ssl, over TLS;
// each call makes a single non-blocking attempt, and again sends the caller back to epoll. Closing
// resets fd and ssl, so this destructor does nothing more after an earlier close_socket.
connection::~connection() { close_socket(); }

read_result connection::read(char *buf, size_t n, size_t *got)
{
    *got = 0;
    if (fd < 0)
        return read_result::error;
    if (ssl == nullptr) {
        for (;;) {
            // n must be above 0: a recv of 0 bytes also returns 0 and would pass for eof.
            ssize_t rc = ::recv(fd, buf, n, MSG_DONTWAIT);
            if (rc > 0) {
                *got = static_cast<size_t>(rc);
                return read_result::ok;
            }
            if (rc == 0)
                return read_result::eof;
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? read_result::again
                                                           : read_result::error;
        }
    }
    // SSL_get_error also looks at the thread's error queue, so an entry left by another connection
    // would turn a plain wait into an error.
    ERR_clear_error();
    int rc = SSL_read_ex(ssl, buf, n, got);
    if (rc == 1)
        return read_result::ok;
    switch (SSL_get_error(ssl, rc)) {
        // Either wait gives again, as the loop watches for both input and output.
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: return read_result::again;
        case SSL_ERROR_ZERO_RETURN: return read_result::eof;
        case SSL_ERROR_SYSCALL:
            return ERR_peek_error() == 0 ? read_result::eof : read_result::error;
        default: return read_result::error;
    }
}

bool connection::start_tls()
{
    if (tls_ctx == nullptr || fd < 0)
        return false;
    ssl = SSL_new(tls_ctx);
    if (ssl == nullptr)
        return false;
    if (SSL_set_fd(ssl, fd) != 1) {
        // With ssl null again, close_socket has only the descriptor to close.
        SSL_free(ssl);
        ssl = nullptr;
        return false;
    }
    SSL_set_accept_state(ssl);
    return true;
}

read_result connection::handshake()
{
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl);
    if (rc == 1)
        return read_result::ok;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
        return read_result::again;
    return read_result::error;
}

void connection::shut_write()
{
    // One call sends close_notify without awaiting the peer's; the sent flag then keeps
    // close_socket from repeating it.
    if (ssl != nullptr) {
        ERR_clear_error();
        SSL_shutdown(ssl);
    } else if (fd >= 0) {
        ::shutdown(fd, SHUT_WR);
    }
}

void connection::discard_unsent()
{
    if (fd < 0)
        return;
    // Linger on with zero seconds turns close into a reset; quiet shutdown keeps SSL_shutdown from
    // sending a close_notify first.
    linger off{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    if (ssl != nullptr)
        SSL_set_quiet_shutdown(ssl, 1);
}

void connection::close_socket()
{
    if (ssl != nullptr) {
        // Best effort on the non-blocking socket; never after a failure.
        if (SSL_is_init_finished(ssl) && !(SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) {
            ERR_clear_error();
            SSL_shutdown(ssl);
        }
        // SSL_set_fd leaves the descriptor with the caller, so it is closed separately below.
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    ERR_clear_error();
}

void send_and_close(int fd, const char *bytes, size_t n)
{
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE.
    ssize_t rc = ::send(fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)rc;
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace serve
