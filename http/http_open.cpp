// Connection opening by host and by URL, plain or TLS, optionally from a
// reserved local port: every address of the host in turn (IPv6 and IPv4)
// within the time-out, through connect_any (bind_reserved its bind hook).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "http/http_internal.h"
#include "http/owned_auth.h"
#include "platform/ssock.h"
#include "platform/ssock_connect.h"
#include "platform/support.h"

namespace quilan::detail {
namespace {

// Turns a host or URL into a connected socket. The C entry points fill in defaults and call the
// next fuller form until the arguments are packed into open_options. The URL path parses, copies
// out the credentials and then joins the host path, which resolves the name and connects either
// through open_reserved or through connect_any. Success is 0 with the socket handed to the caller;
// failures come back as negated error numbers, resolver codes or QN_HTTP_ERR values.
constexpr int kFirstReservedPort = 1023;

// The time-out in milliseconds; seconds beyond what an int of milliseconds
// holds give the longest time-out instead of an overflow.
int timeout_ms(int timeout)
{
    // With a 32-bit int the limit is 2147483 seconds: that value gives 2147483000 ms, and 2147484
    // gives INT_MAX. A negative time-out becomes 0.
    constexpr int kMaxSeconds = INT_MAX / 1000;
    if (timeout > kMaxSeconds)
        return INT_MAX;
    return timeout < 0 ? 0 : timeout * 1000;
}

// Binds s to the first free local port on the wildcard address of the
// family, from the first reserved port less in_use (one lower for every
// attempt on this address whose port was in use) down to 1. 0 when bound,
// else the error number of the last bind.
int bind_reserved(ssock_t *s, int family, int in_use)
{
    int err = EADDRINUSE;
    for (int port = kFirstReservedPort - in_use; port >= 1; --port) {
        if (family == AF_INET) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_ANY);
            local.sin_port = htons(uint16_t(port));
            err = ssock_bind_local(s, reinterpret_cast<sockaddr *>(&local), sizeof local);
        } else {
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            local.sin6_addr = in6addr_any;
            local.sin6_port = htons(uint16_t(port));
            err = ssock_bind_local(s, reinterpret_cast<sockaddr *>(&local), sizeof local);
        }
        if (err == 0)
            return 0;
    }
    return err;
}

}  // namespace

int http_open_host(const char *host, uint16_t port, ssock_t **socketP, const open_options &o,
                   io_result *why)
{
    io_result unused;
    if (why == nullptr)
        why = &unused;
    *why = {};
    if (socketP == nullptr || host == nullptr) {
        *why = {io_status::invalid, EINVAL};
        return QN_HTTP_ERR_INVALID;
    }
    address_list addresses;
    int rc = resolve_host(host, port, &addresses);
    if (rc != 0) {
        *why = {io_status::resolve, 0};
        if (http_debug_enabled())
            log_syslog(LOG_PRIO_DEBUG, "getaddrinfo failed for %s, error = %s\n", host,
                       gai_strerror(rc));
        return rc;
    }
    if (http_snoop_level() > 1)
        printf("  host: %s\n", host);

    connect_plan plan;
    plan.type = o.conn_type;
    plan.timeout_ms = timeout_ms(o.timeout);
    plan.deadline_us = o.deadline_us;
    plan.use_sslv3 = o.use_sslv3;
    plan.cert = o.cert;
    plan.tls = o.tls;
    if (o.reserved) {
        plan.bind = bind_reserved;
        plan.bind_attempts = kFirstReservedPort;
    }
    connect_step step;
    ssock_t *s = connect_any(addresses, plan, &step, nullptr, why);
    if (s != nullptr) {
        *socketP = s;
        return 0;
    }
    if (step == connect_step::bind)
        return QN_HTTP_ERR_NO_RESERVED_PORT;
    // Without an error number of its own the attempt failed all the same.
    return -(why->err != 0 ? why->err : EIO);
}

int http_open_url(const char *url, ssock_t **socketP, AuthInfo *authInfoP, const open_options &o,
                  io_result *why)
{
    io_result unused;
    if (why == nullptr)
        why = &unused;
    *why = {io_status::invalid, EINVAL};
    if (url == nullptr || socketP == nullptr || authInfoP == nullptr)
        return QN_HTTP_ERR_INVALID;
    authInfoP->username = nullptr;
    authInfoP->password = nullptr;
    authInfoP->domain = nullptr;

    http_url_t parsed;
    int rc = http_parse_url(url, &parsed);
    if (rc != 0) {
        *why = {rc == QN_HTTP_ERR_NO_MEMORY ? io_status::no_memory : io_status::invalid, -rc};
        return rc;
    }
    if (parsed.hu_username != nullptr) {
        authInfoP->username = mempool_strdup(mempool_default(), parsed.hu_username);
        if (authInfoP->username == nullptr)
            rc = QN_HTTP_ERR_NO_MEMORY;
        if (rc == 0 && parsed.hu_password != nullptr) {
            authInfoP->password = mempool_strdup(mempool_default(), parsed.hu_password);
            if (authInfoP->password == nullptr)
                rc = QN_HTTP_ERR_NO_MEMORY;
        }
    }
    if (rc == 0)
        rc = http_open_host(parsed.hu_host, parsed.hu_port, socketP, o, why);
    else
        *why = {io_status::no_memory, ENOMEM};
    http_free_url(&parsed);
    if (rc != 0)
        release_auth(authInfoP);
    return rc;
}

}  // namespace quilan::detail

namespace {

// Leaves the tls member at null, so the C entry points connect without a handle's context slot.
quilan::detail::open_options options(bool_t reserved, ssock_type_t conn_type, int timeout,
                                     cert_auth_info *cert_info, bool_t use_sslv3)
{
    quilan::detail::open_options o;
    o.reserved = reserved;
    o.conn_type = conn_type;
    o.timeout = timeout;
    o.cert = cert_info;
    o.use_sslv3 = use_sslv3;
    return o;
}

}  // namespace

extern "C" {

int http_open_socket_reserved_ex_wt_wcert(const char *host, uint16_t port, ssock_t **socketP,
                                          bool_t reserved, ssock_type_t conn_type, int timeout,
                                          cert_auth_info *cert_info, bool_t use_sslv3)
{
    return quilan::detail::http_open_host(
        host, port, socketP, options(reserved, conn_type, timeout, cert_info, use_sslv3));
}

int http_open_socket_reserved_ex_wt(const char *host, uint16_t port, ssock_t **socketP,
                                    bool_t reserved, ssock_type_t conn_type, int timeout)
{
    // The forms without settings keep the widest protocol range they always had:
    // use_sslv3 lowers the TLS floor to the oldest version the TLS library permits.
    return http_open_socket_reserved_ex_wt_wcert(host, port, socketP, reserved, conn_type, timeout,
                                                 nullptr, 1);
}

// Passes a time-out of 0, as do the shorter forms that end up here.
int http_open_socket_reserved_ex(const char *host, uint16_t port, ssock_t **socketP,
                                 bool_t reserved, ssock_type_t conn_type)
{
    return http_open_socket_reserved_ex_wt(host, port, socketP, reserved, conn_type, 0);
}

int http_open_socket_reserved(const char *host, uint16_t port, ssock_t **socketP, bool_t reserved)
{
    return http_open_socket_reserved_ex(host, port, socketP, reserved, SSOCK_TYPE_PLAIN);
}

int http_open_socket_ex(const char *host, uint16_t port, ssock_t **socketP, ssock_type_t conn_type)
{
    return http_open_socket_reserved_ex(host, port, socketP, 0, conn_type);
}

int http_open_socket(const char *host, uint16_t port, ssock_t **socketP)
{
    return http_open_socket_ex(host, port, socketP, SSOCK_TYPE_PLAIN);
}

// conn_type is taken as given and not checked against the scheme of the URL;
// http_open_url_socket_reserved is the form that derives it.
int http_open_url_socket_reserved_ex_wt_wcert(const char *url, ssock_t **socketP,
                                              AuthInfo *authInfoP, bool_t reserved,
                                              ssock_type_t conn_type, int timeout,
                                              cert_auth_info *cert_info, bool_t use_sslv3)
{
    return quilan::detail::http_open_url(
        url, socketP, authInfoP, options(reserved, conn_type, timeout, cert_info, use_sslv3));
}

int http_open_url_socket_reserved_ex_wt(const char *url, ssock_t **socketP, AuthInfo *authInfoP,
                                        bool_t reserved, ssock_type_t conn_type, int timeout)
{
    // Without settings, as in http_open_socket_reserved_ex_wt: use_sslv3 keeps
    // the widest protocol range these forms always had.
    return http_open_url_socket_reserved_ex_wt_wcert(url, socketP, authInfoP, reserved, conn_type,
                                                     timeout, nullptr, 1);
}

int http_open_url_socket_reserved_ex(const char *url, ssock_t **socketP, AuthInfo *authInfoP,
                                     bool_t reserved, ssock_type_t conn_type)
{
    return http_open_url_socket_reserved_ex_wt(url, socketP, authInfoP, reserved, conn_type, 0);
}

int http_open_url_socket_reserved(const char *url, ssock_t **socketP, AuthInfo *authInfoP,
                                  bool_t reserved)
{
    ssock_type_t type;
    switch (http_get_scheme(url)) {
        case HTTP_TYPE_PLAIN_IPV6:
        case HTTP_TYPE_PLAIN_NATIVE: type = SSOCK_TYPE_PLAIN; break;
        case HTTP_TYPE_SSL_IPV6:
        case HTTP_TYPE_SSL_NATIVE: type = SSOCK_TYPE_TLS; break;
        default: return QN_HTTP_ERR_INVALID;
    }
    return http_open_url_socket_reserved_ex(url, socketP, authInfoP, reserved, type);
}

int http_open_url_socket(const char *url, ssock_t **socketP, AuthInfo *authInfoP)
{
    return http_open_url_socket_reserved(url, socketP, authInfoP, 0);
}

}  // extern "C"
