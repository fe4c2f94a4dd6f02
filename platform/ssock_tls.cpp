// TLS half of the secure socket client: a socket BIO whose writes cannot
// raise SIGPIPE, the handshake with its checks on a context of
// tls_context.h (a session offered for resumption), and TLS reads and
// writes under the time-out.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "platform/owned.h"
#include "platform/ssock_internal.h"
#include "platform/tls_context.h"
#include "platform/support.h"

namespace quilan::detail {
namespace {

// ---- A socket BIO that sends with MSG_NOSIGNAL ---------------------------

int bio_fd(BIO *b) { return int(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int bio_write(BIO *b, const char *data, int len)
{
    BIO_clear_retry_flags(b);
    ssize_t n;
    do
        n = send(bio_fd(b), data, size_t(len), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_write(b);
    return int(n);
}

int bio_read(BIO *b, char *data, int len)
{
    BIO_clear_retry_flags(b);
    ssize_t n;
    do
        n = recv(bio_fd(b), data, size_t(len), 0);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_read(b);
    return int(n);
}

int bio_puts(BIO *b, const char *text) { return bio_write(b, text, int(std::strlen(text))); }

long bio_ctrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO *b)
{
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD *nosignal_method()
{
    // Made once; OpenSSL keeps method tables for the life of the process.
    static BIO_METHOD *method = [] {
        BIO_METHOD *m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                         "quilan nosignal socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_puts(m, bio_puts);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
        }
        return m;
    }();
    return method;
}

bool is_ip_literal(const char *host)
{
    unsigned char addr[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// Host checks and SNI on the connection: 0, or the error number of the
// failed step (err_info says which).
int configure_ssl(SSL *ssl, cert_auth_info *cert)
{
    if (cert == nullptr || cert->host == nullptr || cert->host[0] == '\0')
        return 0;
    bool ip = is_ip_literal(cert->host);
    if (!ip && SSL_set_tlsext_host_name(ssl, cert->host) != 1)
        return tls_setup_failed(cert, EINVAL, "cannot set the server name");
    if (cert->need_server_auth && cert->need_hostname_verification) {
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
        int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, cert->host)
                    : X509_VERIFY_PARAM_set1_host(param, cert->host, 0);
        if (ok != 1)
            return tls_setup_failed(cert, EINVAL, "cannot check host name %s", cert->host);
    }
    return 0;
}

// One attempt of an SSL operation on the non-blocking socket: ok when it
// completed, with *events 0; *events POLLIN or POLLOUT when it must wait
// for that; else end at a close notify, or lost with the socket's error
// (ECONNRESET for a socket that ended without one, EPROTO for a TLS
// error). *ssl_err holds SSL_get_error.
template <typename Op> io_result attempt(ssock_t *s, Op op, int *ssl_err, short *events)
{
    *events = 0;
    ERR_clear_error();
    errno = 0;
    int rc = op();
    if (rc > 0) {
        *ssl_err = SSL_ERROR_NONE;
        return {};
    }
    int e = SSL_get_error(s->ssl, rc);
    *ssl_err = e;
    if (e == SSL_ERROR_WANT_READ) {
        *events = POLLIN;
        return {};
    }
    if (e == SSL_ERROR_WANT_WRITE) {
        *events = POLLOUT;
        return {};
    }
    if (e == SSL_ERROR_ZERO_RETURN)
        return {io_status::end, 0};
    // The socket BIO's own receive or send left its error here.
    int err = errno;
    if (e != SSL_ERROR_SYSCALL || err == 0)
        err = (e == SSL_ERROR_SYSCALL) ? ECONNRESET : EPROTO;
    return transfer_failure(err);
}

// Runs an SSL operation until it completes, fails or the deadline passes:
// as attempt, or the wait's outcome.
template <typename Op> io_result drive(ssock_t *s, int64_t deadline, Op op, int *ssl_err)
{
    for (;;) {
        short events = 0;
        io_result r = attempt(s, op, ssl_err, &events);
        if (events == 0)
            return r;
        if (io_result w = wait_ready(s->fd, events, deadline); !w.ok()) {
            *ssl_err = SSL_ERROR_SYSCALL;
            return w;
        }
    }
}

}  // namespace

io_result tls_start(ssock_t *s, cert_auth_info *cert, tls_client **slot, bool *offered)
{
    *offered = false;
    BIO_METHOD *method = nosignal_method();
    if (method == nullptr) {
        tls_setup_failed(cert, ENOMEM, "cannot create the TLS context");
        return {io_status::tls, ENOMEM};
    }
    int err = 0;
    tls_client *client = tls_client_get(slot, cert, s->use_sslv3, &err);
    if (client == nullptr)
        return {io_status::tls, err};
    s->tls = client;
    SSL *ssl = SSL_new(tls_client_ctx(client));
    BIO *bio = ssl != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl);
        tls_close(s);
        tls_setup_failed(cert, ENOMEM, "cannot create the TLS connection");
        return {io_status::tls, ENOMEM};
    }
    BIO_set_data(bio, reinterpret_cast<void *>(intptr_t(s->fd)));
    SSL_set_bio(ssl, bio, bio);
    s->ssl = ssl;
    if (int setup_err = configure_ssl(ssl, cert); setup_err != 0) {
        tls_close(s);
        return {io_status::tls, setup_err};
    }
    *offered = tls_client_offer_session(client, s, ssl);
    return {};
}

io_result tls_connect_step(ssock_t *s, int *ssl_err, short *events)
{
    SSL *ssl = s->ssl;
    return attempt(
        s, [ssl] { return SSL_connect(ssl); }, ssl_err, events);
}

io_result tls_handshake_failed(ssock_t *s, cert_auth_info *cert, bool offered, const io_result &why,
                               int ssl_err)
{
    SSL *ssl = s->ssl;
    const int err = why.err != 0 ? why.err : EPROTO;
    // A session that did not lead to a connection is not offered again.
    if (offered)
        tls_client_forget_session(s->tls);
    text_builder text;
    text.add("TLS handshake failed");
    if (err == ETIMEDOUT)
        text.add(": timed out");
    const bool reasons = tls_add_errors(text, ": ");
    if (!reasons && (ssl_err == SSL_ERROR_ZERO_RETURN || ssl_err == SSL_ERROR_SSL))
        text.add(": connection closed by the server");
    else if (!reasons && err != ETIMEDOUT)
        text.add(": %s", std::strerror(err));
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        text.add("; certificate verification: %s", X509_verify_cert_error_string(verify));
    tls_set_err_info(cert, text);
    // The handshake is dead: drop it without a close notify.
    SSL_set_quiet_shutdown(ssl, 1);
    tls_close(s);
    if (verify != X509_V_OK)
        return {io_status::certificate, err};
    return {why.status == io_status::timed_out ? io_status::timed_out : io_status::tls, err};
}

io_result tls_handshake(ssock_t *s, cert_auth_info *cert, tls_client **slot, int64_t deadline)
{
    bool offered = false;
    if (io_result r = tls_start(s, cert, slot, &offered); !r.ok())
        return r;
    int ssl_err = SSL_ERROR_NONE;
    SSL *ssl = s->ssl;
    io_result why = drive(
        s, deadline, [ssl] { return SSL_connect(ssl); }, &ssl_err);
    if (why.ok())
        return {};
    return tls_handshake_failed(s, cert, offered, why, ssl_err);
}

io_result tls_read(ssock_t *s, void *buf, size_t count, size_t *got)
{
    int ssl_err;
    *got = 0;
    return drive(
        s, io_deadline(s), [&] { return SSL_read_ex(s->ssl, buf, count, got); }, &ssl_err);
}

io_result tls_write(ssock_t *s, const void *buf, size_t count, size_t *sent)
{
    // Without partial writes SSL_write_ex reports success only when all
    // bytes went out, so a failure reports nothing written.
    int ssl_err;
    size_t put = 0;
    io_result why = drive(
        s, io_deadline(s), [&] { return SSL_write_ex(s->ssl, buf, count, &put); }, &ssl_err);
    if (why.status == io_status::end)
        return {io_status::lost, EPIPE};
    if (why.ok())
        *sent = put;
    return why;
}

io_result tls_try_read(ssock_t *s, void *buf, size_t count, size_t *got, short *events)
{
    int ssl_err;
    *got = 0;
    return attempt(
        s, [&] { return SSL_read_ex(s->ssl, buf, count, got); }, &ssl_err, events);
}

io_result tls_try_write(ssock_t *s, const void *buf, size_t count, size_t *sent, short *events)
{
    int ssl_err;
    size_t put = 0;
    *sent = 0;
    io_result why = attempt(
        s, [&] { return SSL_write_ex(s->ssl, buf, count, &put); }, &ssl_err, events);
    if (why.status == io_status::end)
        return {io_status::lost, EPIPE};
    if (why.ok() && *events == 0)
        *sent = put;
    return why;
}

void tls_close(ssock_t *s)
{
    if (s->ssl != nullptr) {
        // One attempt at a close notify; a non-blocking socket never waits.
        if (!SSL_get_quiet_shutdown(s->ssl) && SSL_is_init_finished(s->ssl))
            SSL_shutdown(s->ssl);
        SSL_free(s->ssl);
        s->ssl = nullptr;
    }
    tls_client_put(s->tls);
    s->tls = nullptr;
    ERR_clear_error();
}

}  // namespace quilan::detail
