/* Pieces shared by the plain and the TLS halves of the secure socket
 * client and by the connect sequence (ssock_connect.cpp). */
#ifndef QUILAN_PLATFORM_SSOCK_INTERNAL_H
#define QUILAN_PLATFORM_SSOCK_INTERNAL_H

#include <stdint.h>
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

/* Waits until fd is ready for events or the deadline passes: 1 ready,
 * -1 with errno (ETIMEDOUT at the deadline). */
int wait_ready(int fd, short events, int64_t deadline);

/* Sets errno and the support library's last socket error; returns -1. */
int fail(int err);

/* One attempt of a connect sequence on a handle made for the address: the
 * TCP connect by tcp_deadline, then the TLS handshake (or the plain
 * connection's set-up) by deadline. 0; -1 with errno when the TCP connect
 * failed; kTlsFailed with errno when the TLS set-up or handshake did. */
constexpr int kTlsFailed = -2;
int connect_until(ssock_t *s, const sockaddr *addr, socklen_t addrlen, cert_auth_info *cert,
                  tls_client **tls, int64_t tcp_deadline, int64_t deadline);

/* TLS half: handshake after the TCP connect (cert may be null; tls a
 * handle's context slot or null), TLS reads and writes with the same
 * results as the plain ones, and tear-down. */
int tls_handshake(ssock_t *s, cert_auth_info *cert, tls_client **tls, int64_t deadline);
ssize_t tls_read(ssock_t *s, void *buf, size_t count);
ssize_t tls_write(ssock_t *s, const void *buf, size_t count);
void tls_close(ssock_t *s);

}  // namespace quilan::detail

#endif
