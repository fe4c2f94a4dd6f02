/* Pieces shared by the plain and the TLS halves of the secure socket
 * client and by the connect sequence (ssock_connect.cpp). */
#ifndef QUILAN_PLATFORM_SSOCK_INTERNAL_H
#define QUILAN_PLATFORM_SSOCK_INTERNAL_H

#include <stdint.h>
#include "platform/io_status.h"
#include "platform/ssock.h"

namespace quilan::detail {

/* An absolute point on the monotonic clock in microseconds; 0: none. */
int64_t deadline_after(int timeout_ms);

/* The earlier of two deadlines, 0 standing for none. */
int64_t earlier(int64_t a, int64_t b);

/* The end of the wait of one connect, read or write on s: its time-out
 * from now or its deadline, whichever comes first; 0: none. */
int64_t io_deadline(const ssock_t *s);

/* Whether the deadline of s has passed. */
bool deadline_passed(const ssock_t *s);

/* Waits until fd is ready for events or the deadline passes: ok, timed_out
 * at the deadline, or lost when the wait itself failed. */
io_result wait_ready(int fd, short events, int64_t deadline);

/* Sets errno and the support library's last socket error; returns -1. */
int fail(int err);

/* One attempt of a connect sequence on a handle made for the address: the
 * TCP connect by tcp_deadline, then the TLS handshake (or the plain
 * connection's set-up) by deadline. 0; -1 when the TCP connect failed;
 * kTlsFailed when the TLS set-up or handshake did. *why says why: invalid,
 * timed_out, connect, or as tls_handshake. errno stays as it was. */
constexpr int kTlsFailed = -2;
int connect_until(ssock_t *s, const sockaddr *addr, socklen_t addrlen, cert_auth_info *cert,
                  tls_client **tls, int64_t tcp_deadline, int64_t deadline, io_result *why);

/* TLS half: handshake after the TCP connect (cert may be null; tls a
 * handle's context slot or null): ok, tls for the set-up or handshake,
 * certificate when the peer's certificate did not verify or name the
 * host, timed_out; TLS reads and writes with the same results as the plain
 * ones (end at a close notify or the end of the stream); tear-down. */
io_result tls_handshake(ssock_t *s, cert_auth_info *cert, tls_client **tls, int64_t deadline);
io_result tls_read(ssock_t *s, void *buf, size_t count, size_t *got);

/* The steps of tls_handshake for a caller that waits by itself: the set-up
 * up to the session offered for resumption (*offered), one attempt of the
 * handshake (*events POLLIN or POLLOUT: wait for that and try again; 0:
 * done, as the result says), and the naming of a failed handshake (why and
 * ssl_err from the attempt or the wait), which closes the TLS half. */
io_result tls_start(ssock_t *s, cert_auth_info *cert, tls_client **tls, bool *offered);
io_result tls_connect_step(ssock_t *s, int *ssl_err, short *events);
io_result tls_handshake_failed(ssock_t *s, cert_auth_info *cert, bool offered, const io_result &why,
                               int ssl_err);
/* One attempt of a TLS read or write: *events POLLIN or POLLOUT when it
 * must wait (nothing moved), else as tls_read and tls_write. A write that
 * waited is tried again with the same bytes. */
io_result tls_try_read(ssock_t *s, void *buf, size_t count, size_t *got, short *events);
io_result tls_try_write(ssock_t *s, const void *buf, size_t count, size_t *sent, short *events);
io_result tls_write(ssock_t *s, const void *buf, size_t count, size_t *sent);
void tls_close(ssock_t *s);

}  // namespace quilan::detail

#endif
