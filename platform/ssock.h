/* Secure socket client: one TCP connection, plain or TLS, over IPv4 or
 * IPv6, with a time-out fixed at creation that bounds the connect, every
 * read and every write, and an optional deadline (an absolute point in
 * time) that bounds them all together. Internal to the library.
 *
 * Writes never raise SIGPIPE in the host: plain writes use MSG_NOSIGNAL,
 * and TLS runs over a socket BIO whose writes go through the same path.
 * Failures also set the support library's last socket error
 * (util_set_socket_error) to the errno value. */
#ifndef QUILAN_PLATFORM_SSOCK_H
#define QUILAN_PLATFORM_SSOCK_H

#include <stdint.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <netdb.h>
#include "quilan/socket.h"

namespace quilan::detail {
struct tls_client;
}

QN_BEGIN_DECLS

struct ssl_st;

/* The size of the read-ahead buffer. */
enum {
    SSOCK_READ_AHEAD = 8192
};

struct ssock {
    /* Set by the opener after creation and before connecting: allow the
     * oldest protocol version the TLS library permits (it has no SSLv3).
     * When 0 the TLS library's default minimum version applies. */
    bool_t use_sslv3;
    ssock_type_t type;
    int fd;              /* -1 once closed */
    int family;          /* AF_INET or AF_INET6 */
    int timeout_ms;      /* 0: no time-out */
    int64_t deadline_us; /* util_microseconds() point; 0: none */
    /* TLS only, after connect: the context it was made from (a reference). */
    quilan::detail::tls_client *tls;
    struct ssl_st *ssl; /* TLS only, after connect */
    /* Read-ahead: bytes received and not yet handed out are
     * rdata[rpos, rend), where rdata is rbig while that is set (a larger
     * buffer of rbig_size bytes, ssock_read_ahead) and rbuf otherwise. */
    size_t rpos;
    size_t rend;
    char *rbig;
    size_t rbig_size;
    size_t rwant; /* receive size asked by ssock_read_ahead; 0: SSOCK_READ_AHEAD */
    char rbuf[SSOCK_READ_AHEAD];
};

/* A new IPv4 handle with its socket, or null with errno set. timeout_ms 0
 * means no time-out. The handles made here start without a deadline. */
ssock_t *ssock_new(ssock_type_t type, int timeout_ms);
/* A new handle for the family of the resolved record, or null with errno. */
ssock_t *ssock_new_ipv6(ssock_type_t type, int timeout_ms, const struct addrinfo *ai);
/* A plain handle over an already connected socket, which it takes over
 * (closed by ssock_delete); null with errno EINVAL/ENOMEM (fd then stays
 * the caller's). For feeders and tests. */
ssock_t *ssock_new_fd(int fd, int timeout_ms);

/* Sets the deadline of s: a point of the monotonic clock in microseconds
 * (util_microseconds), 0 for none. From then on the connect, every read
 * and every write waits at most until that point besides its own
 * time-out, so that each waits min(time-out, time left); once the point
 * has passed they fail with ETIMEDOUT, also when bytes are ready. */
void ssock_set_deadline(ssock_t *s, int64_t deadline_us);

/* Connects (IPv4 or the handle's family) and, for SSOCK_TYPE_TLS, completes
 * the handshake without checking the server (no settings record). 0, or -1
 * with errno set (ETIMEDOUT when the time-out ran out). */
int ssock_connect(ssock_t *s, const struct sockaddr *addr, socklen_t addrlen);
/* As ssock_connect to ai->ai_addr, applying the TLS settings record (may
 * be null: no checks, no client certificate). With need_server_auth the
 * chain is verified against ca_file / ca_dir, or the system's default
 * paths when neither is set; with need_hostname_verification the
 * certificate must name cert->host (also sent as SNI); with
 * need_client_auth (or a cert_file) the client certificate and key are
 * loaded, the key with key_passwd. After a failed TLS set-up or handshake
 * cert->err_info holds a new text (default pool) saying what failed; an
 * older text there is released first. errno EADDRINUSE tells a busy local
 * port. */
int ssock_connect_ipv6_with_cert(ssock_t *s, const struct addrinfo *ai, socklen_t addrlen,
                                 cert_auth_info *cert);
/* The same with the address itself. */
int ssock_connect_cert(ssock_t *s, const struct sockaddr *addr, socklen_t addrlen,
                       cert_auth_info *cert);
/* Binds the socket to a local address: 0 when bound, -1 (errno) if not. */
int ssock_bind(ssock_t *s, const struct sockaddr *addr, socklen_t addrlen);
/* setsockopt on the socket: 0, or -1 with errno. */
int ssock_setsockopt(ssock_t *s, int level, int option, const void *value, socklen_t len);

/* Up to count bytes: more than 0 bytes read, 0 at end of stream, -1 on
 * failure with errno (ETIMEDOUT when the time-out ran out). Short reads
 * receive up to SSOCK_READ_AHEAD bytes at once and keep the rest for the
 * next reads, so bytes already received are handed out before the
 * connection is read again; the time-out bounds each receive. */
ssize_t ssock_read(ssock_t *s, void *buf, size_t count);
/* Lets s receive up to `bytes` at once (more than SSOCK_READ_AHEAD: a
 * buffer of that size from the default pool, kept until set back; at most
 * SSOCK_READ_AHEAD: the handle's own buffer again once what it holds fits
 * there). Reads of fewer bytes than it are then served from one receive.
 * Bytes received and not yet handed out are never lost. */
void ssock_read_ahead(ssock_t *s, size_t bytes);
/* Bytes received and not yet handed out. */
size_t ssock_buffered(const ssock_t *s);
/* As ssock_read without the copy: up to count bytes in *data, which stay
 * valid until the next read or ssock_read_ahead on s. */
ssize_t ssock_read_view(ssock_t *s, size_t count, const char **data);
/* As ssock_read, but stops after the first line feed: up to count bytes,
 * the last of them a line feed when the line ended within count. */
ssize_t ssock_read_line(ssock_t *s, char *buf, size_t count);

/* Writes all count bytes unless the connection fails or the time-out runs
 * out; returns the number written (less than count on failure, errno set),
 * or -1 when nothing could be written. */
ssize_t ssock_write(ssock_t *s, const void *buf, size_t count);

/* Closes the connection (TLS close notify first) and releases the handle;
 * null is ignored. */
void ssock_delete(ssock_t *s);

QN_END_DECLS

#include "platform/io_status.h"

namespace quilan::detail {

/* ssock_new_ipv6 for a family, with the deadline the handle starts with
 * (0: none): the handle, or null with *why (connect with the system's
 * error when no socket or handle could be made, invalid for a bad type).
 * errno is left to the system call. */
ssock_t *ssock_create(ssock_type_t type, int timeout_ms, int family, int64_t deadline_us,
                      io_result *why);
/* ssock_bind that gives the error number (0: bound) and sets neither errno
 * nor the socket error itself. */
int ssock_bind_local(ssock_t *s, const struct sockaddr *addr, socklen_t addrlen);

/* ssock_read, ssock_read_view, ssock_read_line and ssock_write with their
 * outcome as a status, for the layers above: ok with the bytes in *got
 * (*sent: all count bytes), end at the end of the stream, timed_out, lost
 * (reset, broken pipe, any other failure, the error number with it) or
 * invalid. Neither errno nor the socket error is touched. A failed send
 * still tells in *sent how much went out. */
io_result ssock_recv(ssock_t *s, void *buf, size_t count, size_t *got);
io_result ssock_recv_view(ssock_t *s, size_t count, const char **data, size_t *got);
io_result ssock_recv_line(ssock_t *s, char *buf, size_t count, size_t *got);
io_result ssock_send(ssock_t *s, const void *buf, size_t count, size_t *sent);

}  // namespace quilan::detail

#endif
