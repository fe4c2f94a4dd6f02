// Dual-stack connection opening: the host's addresses from the resolver
// (or the loopback pair for "localhost"), tried in turn, the time-out
// shared between them.
#include "platform/ssock_connect.h"
#include "platform/text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

#include "platform/ssock_internal.h"
#include "platform/support.h"

namespace quilan::detail {
namespace {

bool is_localhost(const char *host)
{
    constexpr size_t n = sizeof "localhost" - 1;
    return text_starts_nocase(host, "localhost") &&
           (host[n] == '\0' || (host[n] == '.' && host[n + 1] == '\0'));
}

// Appends the address unless the list is full or holds it already.
void add(address_list *out, const sockaddr *sa, socklen_t len)
{
    // An address that does not fit is dropped without an error, so the earliest answers win.
    if (out->count == address_list::kMax || len > sizeof(sockaddr_storage))
        return;
    // The comparison covers the raw bytes, port included, which is why callers zero their
    // structures before filling them in.
    for (size_t i = 0; i < out->count; ++i)
        if (out->at[i].len == len && std::memcmp(&out->at[i].addr, sa, len) == 0)
            return;
    address_list::entry &e = out->at[out->count++];
    // Clears the whole storage first, since an IPv4 address fills just a part of it.
    std::memset(&e.addr, 0, sizeof e.addr);
    std::memcpy(&e.addr, sa, len);
    e.len = len;
    e.family = sa->sa_family;
}

void add_loopback(address_list *out, uint16_t port)
{
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(port);
    // IPv6 goes in first because connect_any tries the entries in list order.
    add(out, reinterpret_cast<sockaddr *>(&v6), sizeof v6);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(port);
    add(out, reinterpret_cast<sockaddr *>(&v4), sizeof v4);
}

}  // namespace

int resolve_host(const char *host, uint16_t port, address_list *out, int *system_error)
{
    out->count = 0;
    if (host == nullptr || host[0] == '\0')
        return EAI_NONAME;
    if (is_localhost(host)) {
        add_loopback(out, port);
        return 0;
    }
    // A literal needs no look-up (one with a scope goes to the resolver).
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, host, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        add(out, reinterpret_cast<sockaddr *>(&v4), sizeof v4);
        return 0;
    }
    if (inet_pton(AF_INET6, host, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        add(out, reinterpret_cast<sockaddr *>(&v6), sizeof v6);
        return 0;
    }
    char service[8];
    std::snprintf(service, sizeof service, "%u", unsigned(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0) {
        if (rc == EAI_SYSTEM && system_error != nullptr)
            *system_error = errno;
        return rc;
    }
    for (const addrinfo *ai = res; ai != nullptr; ai = ai->ai_next)
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6)
            add(out, ai->ai_addr, ai->ai_addrlen);
    freeaddrinfo(res);
    return out->count > 0 ? 0 : EAI_NONAME;
}

bool is_ipv6_literal(const char *host)
{
    // The host must come without brackets: "::1" is a literal here, "[::1]" is not.
    in6_addr a;
    return host != nullptr && inet_pton(AF_INET6, host, &a) == 1;
}

void address_text(const address_list::entry &a, char *buf, size_t size)
{
    const void *raw =
        a.family == AF_INET6
            ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(&a.addr)->sin6_addr)
            : static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(&a.addr)->sin_addr);
    if (inet_ntop(a.family, raw, buf, socklen_t(size)) == nullptr && size > 0)
        buf[0] = '\0';
}

int64_t attempt_deadline(int64_t deadline, size_t left)
{
    // This also keeps a zero `left` away from the division below.
    if (deadline == 0 || left <= 1)
        return deadline;
    int64_t now = util_microseconds();
    // A deadline already past is returned as it is, because a share of it would be negative.
    if (now >= deadline)
        return deadline;
    // With 9 s left and three addresses the first gets 3 s. If it fails after 1 s, the second gets
    // (9 - 1) / 2 = 4 s.
    return now + (deadline - now) / int64_t(left);
}

namespace {

// How the attempts on one address ended.
enum class address_end {
    connected,
    failed,  // the next address may be tried
    over     // the sequence ends
};

// The attempts on one address, the left-th from the end of the sequence:
// one, and with plan.bind one more after each that ended with EADDRINUSE.
// *why says why the last attempt failed.
address_end try_address(const address_list::entry &a, size_t left, int64_t deadline,
                        const connect_plan &plan, ssock_t **out, connect_step *step, io_result *why)
{
    const bool bound = plan.bind != nullptr;
    const sockaddr *addr = reinterpret_cast<const sockaddr *>(&a.addr);
    // Bound, the address's share is of the sequence's own deadline and
    // taken once for all its attempts.
    const int64_t bound_deadline = bound ? attempt_deadline(deadline, left) : 0;
    for (int in_use = 0;; ++in_use) {
        ssock_t *s = ssock_create(plan.type, plan.timeout_ms, a.family, plan.deadline_us, why);
        if (s == nullptr) {
            *step = connect_step::create;
            return bound ? address_end::over : address_end::failed;
        }
        s->use_sslv3 = plan.use_sslv3;
        if (bound) {
            if (int err = plan.bind(s, a.family, in_use); err != 0) {
                ssock_delete(s);
                *why = {io_status::connect, err};
                *step = connect_step::bind;
                return address_end::over;
            }
        }
        // Unbound, a call's deadline on the handle shortens the sequence too.
        const int64_t tcp_deadline =
            bound ? bound_deadline : attempt_deadline(earlier(deadline, s->deadline_us), left);
        const int rc =
            connect_until(s, addr, a.len, plan.cert, plan.tls, tcp_deadline, deadline, why);
        if (rc == 0) {
            *step = connect_step::none;
            *out = s;
            return address_end::connected;
        }
        *step = connect_step::connect;
        ssock_delete(s);
        // Past the TCP connect the server was found: a TLS failure there is
        // the answer, not a reason to try another address.
        if (rc == kTlsFailed)
            return address_end::over;
        if (!bound || why->err != EADDRINUSE || in_use + 1 >= plan.bind_attempts)
            return address_end::failed;
    }
}

}  // namespace

ssock_t *connect_any(const address_list &addresses, const connect_plan &plan, connect_step *step,
                     size_t *last, io_result *why)
{
    size_t ignored;
    if (last == nullptr)
        last = &ignored;
    io_result unused;
    if (why == nullptr)
        why = &unused;
    *last = 0;
    *step = connect_step::none;
    *why = {};
    if (addresses.count == 0) {
        *step = connect_step::connect;
        *why = {io_status::connect, EHOSTUNREACH};
        fail(EHOSTUNREACH);
        return nullptr;
    }
    const int64_t deadline = deadline_after(plan.timeout_ms);
    ssock_t *s = nullptr;
    address_end end = address_end::failed;
    for (size_t i = 0; i < addresses.count && end == address_end::failed; ++i) {
        *last = i;
        end = try_address(addresses.at[i], addresses.count - i, deadline, plan, &s, step, why);
    }
    if (end == address_end::connected)
        return s;
    // A bound sequence leaves errno and the socket error as the bind left
    // them.
    if (plan.bind == nullptr)
        fail(why->err != 0 ? why->err : EIO);
    else if (*step != connect_step::bind)
        fail(why->err);
    return nullptr;
}

}  // namespace quilan::detail
