#include "connection.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace serve {

Connection::~Connection() { close_socket(); }

ReadResult Connection::read(char *buf, size_t n, size_t *got)
{
    *got = 0;
    if (fd < 0)
        return ReadResult::Error;
    if (ssl == nullptr) {
        for (;;) {
            ssize_t rc = ::recv(fd, buf, n, MSG_DONTWAIT);
            if (rc > 0) {
                *got = static_cast<size_t>(rc);
                return ReadResult::Ok;
            }
            if (rc == 0)
                return ReadResult::Eof;
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::Again : ReadResult::Error;
        }
    }
    ERR_clear_error();
    int rc = SSL_read_ex(ssl, buf, n, got);
    if (rc == 1)
        return ReadResult::Ok;
    switch (SSL_get_error(ssl, rc)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: return ReadResult::Again;
        case SSL_ERROR_ZERO_RETURN: return ReadResult::Eof;
        case SSL_ERROR_SYSCALL: return ERR_peek_error() == 0 ? ReadResult::Eof : ReadResult::Error;
        default: return ReadResult::Error;
    }
}

bool Connection::start_tls()
{
    if (tls_ctx == nullptr || fd < 0)
        return false;
    ssl = SSL_new(tls_ctx);
    if (ssl == nullptr)
        return false;
    if (SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
        return false;
    }
    SSL_set_accept_state(ssl);
    return true;
}

ReadResult Connection::handshake()
{
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl);
    if (rc == 1)
        return ReadResult::Ok;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
        return ReadResult::Again;
    return ReadResult::Error;
}

void Connection::shut_write()
{
    if (ssl != nullptr) {
        ERR_clear_error();
        SSL_shutdown(ssl);
    } else if (fd >= 0) {
        ::shutdown(fd, SHUT_WR);
    }
}

void Connection::close_socket()
{
    if (ssl != nullptr) {
        // Best effort on the non-blocking socket; never after a failure.
        if (SSL_is_init_finished(ssl) && !(SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) {
            ERR_clear_error();
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    ERR_clear_error();
}

}  // namespace serve
