/* Dual-stack connection opening for every transport: a host's addresses
 * (IPv6 and IPv4), tried one after the other within one time-out. */
#ifndef QUILAN_PLATFORM_SSOCK_CONNECT_H
#define QUILAN_PLATFORM_SSOCK_CONNECT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "platform/io_status.h"
#include "platform/ssock.h"

namespace quilan::detail {

struct tls_client;

// The addresses of a host, in the order they are tried.
struct address_list {
    static constexpr size_t kMax = 16;
    struct entry {
        sockaddr_storage addr;
        socklen_t len;
        int family;
    };
    entry at[kMax];
    size_t count = 0;
};

// Resolves host for port into *out. "localhost" (any case, a final dot
// allowed) is the loopback host: ::1, then 127.0.0.1, without asking the
// resolver, which may know only one of them. IPv4 and IPv6 literals stand
// for themselves. Other names go to getaddrinfo (any family, stream
// sockets) and keep its order; repeated answers are dropped and at most
// kMax kept. 0, or getaddrinfo's own code; for EAI_SYSTEM the system's
// error number goes to *system_error (when given).
int resolve_host(const char *host, uint16_t port, address_list *out, int *system_error = nullptr);

// Whether host is an IPv6 literal (which a URL writes in brackets).
bool is_ipv6_literal(const char *host);

// The address in numeric form ("127.0.0.1", "::1") into buf.
void address_text(const address_list::entry &a, char *buf, size_t size);

// The deadline of one of `left` remaining attempts under the deadline of
// the whole sequence (0: none): an equal share of the time left, so that
// an address that never answers leaves time for the others, while one that
// fails at once hands its share on. The last attempt gets all that is left.
int64_t attempt_deadline(int64_t deadline, size_t left);

// How one connection is made.
struct connect_plan {
    ssock_type_t type = SSOCK_TYPE_PLAIN;
    int timeout_ms = 0;  // the handle's time-out; 0: none
    // The deadline of a call (util_microseconds; 0: none): every handle
    // made starts with it (ssock_set_deadline), so that it bounds the
    // sequence and every later read and write.
    int64_t deadline_us = 0;
    bool_t use_sslv3 = 0;
    cert_auth_info *cert = nullptr;  // TLS settings, or null
    tls_client **tls = nullptr;      // a handle's TLS context slot, or null
    // A local bind of every new handle before its connect, or null: binds
    // s, of the address's family; in_use counts the attempts on this
    // address that ended with EADDRINUSE. It returns 0 when bound, else the
    // error number, which ends the sequence.
    int (*bind)(ssock_t *s, int family, int in_use) = nullptr;
    int bind_attempts = 1;  // on one address while they end with EADDRINUSE
};

// Where a failed connect sequence stopped.
enum class connect_step {
    none,
    create,
    bind,
    connect
};

// Connects to the addresses in turn: a new handle of each address's family,
// a TCP connect bounded by attempt_deadline, and on the first that connects
// the TLS handshake (for SSOCK_TYPE_TLS) under what is left of the whole
// time-out; later addresses are not tried after a handshake failed. The
// handle's own time-out (for reads and writes) is plan.timeout_ms. Returns
// the handle, or null with errno (and the socket error) of the last attempt
// (EIO when it left none) and *step telling whether its handle could not be
// made or not connect; *last (when given) is the index of the last address
// tried, and *why (when given) why its attempt failed: connect (no handle,
// no bind, no TCP connection), timed_out, tls or certificate.
//
// With plan.bind the sequence keeps the rules of the reserved-port opener,
// its user: an address whose connect ended with EADDRINUSE is tried again
// with a new handle (plan.bind_attempts times in all at most); a handle
// that cannot be made or bound ends the sequence (*step create or bind);
// each address's connects share the sequence's own deadline, taken once for
// the address (a call's deadline on the handle still bounds each wait); and
// a failed bind leaves errno and the socket error as the hook left them.
ssock_t *connect_any(const address_list &addresses, const connect_plan &plan, connect_step *step,
                     size_t *last = nullptr, io_result *why = nullptr);

}  // namespace quilan::detail

#endif
