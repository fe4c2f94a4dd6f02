// Connection opening by host and by URL, plain or TLS, optionally from a
// reserved local port.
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
#include "platform/support.h"

namespace {

constexpr int kFirstReservedPort = 1023;

// The time-out in milliseconds; seconds beyond what an int of milliseconds
// holds give the longest time-out instead of an overflow.
int timeout_ms(int timeout)
{
    constexpr int kMaxSeconds = INT_MAX / 1000;
    if (timeout > kMaxSeconds)
        return INT_MAX;
    return timeout < 0 ? 0 : timeout * 1000;
}

ssock_t *new_client(const addrinfo *ai, ssock_type_t conn_type, int timeout, bool_t use_sslv3)
{
    ssock_t *s = ssock_new_ipv6(conn_type, timeout_ms(timeout), ai);
    if (s != nullptr)
        s->use_sslv3 = use_sslv3;
    return s;
}

// Binds s to the first local port from start down to 1 that is free, on
// the wildcard address of ai's family. True when bound.
bool bind_reserved(ssock_t *s, const addrinfo *ai, int start)
{
    for (int port = start; port >= 1; --port) {
        int rc;
        if (ai->ai_family == AF_INET) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_ANY);
            local.sin_port = htons(uint16_t(port));
            rc = ssock_bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local);
        } else {
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            local.sin6_addr = in6addr_any;
            local.sin6_port = htons(uint16_t(port));
            rc = ssock_bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local);
        }
        if (rc == 0)
            return true;
    }
    return false;
}

// Opens from a reserved port: 0 with *out set, or the failure code (0 when
// no error number was left).
int open_reserved(const addrinfo *ai, ssock_type_t conn_type, int timeout,
                  cert_auth_info *cert_info, bool_t use_sslv3, ssock_t **out)
{
    int code = -98;
    for (int k = 0; k < kFirstReservedPort; ++k) {
        ssock_t *s = new_client(ai, conn_type, timeout, use_sslv3);
        if (s == nullptr)
            return -errno;
        if (!bind_reserved(s, ai, kFirstReservedPort - k)) {
            ssock_delete(s);
            return QN_HTTP_ERR_NO_RESERVED_PORT;
        }
        errno = 0;
        if (ssock_connect_ipv6_with_cert(s, ai, ai->ai_addrlen, cert_info) != -1) {
            *out = s;
            return 0;
        }
        code = -errno;
        ssock_delete(s);
        if (code != -EADDRINUSE)
            return code;
    }
    return code;
}

int open_direct(const addrinfo *ai, ssock_type_t conn_type, int timeout,
                cert_auth_info *cert_info, bool_t use_sslv3, ssock_t **out)
{
    errno = 0;
    ssock_t *s = new_client(ai, conn_type, timeout, use_sslv3);
    if (s == nullptr)
        return -errno;
    errno = 0;
    if (ssock_connect_ipv6_with_cert(s, ai, ai->ai_addrlen, cert_info) == -1) {
        int code = -errno;
        ssock_delete(s);
        return code;
    }
    *out = s;
    return 0;
}

}  // namespace

extern "C" {

int http_open_socket_reserved_ex_wt_wcert(const char *host, uint16_t port, ssock_t **socketP,
                                          bool_t reserved, ssock_type_t conn_type, int timeout,
                                          cert_auth_info *cert_info, bool_t use_sslv3)
{
    if (socketP == nullptr || host == nullptr)
        return QN_HTTP_ERR_INVALID;
    char service[8];
    snprintf(service, sizeof service, "%u", unsigned(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0) {
        if (http_debug_enabled())
            log_syslog(LOG_PRIO_DEBUG, "getaddrinfo failed for %s, error = %s\n", host,
                       gai_strerror(rc));
        return rc;
    }
    if (http_snoop_level() > 1)
        printf("  host: %s\n", host);

    ssock_t *s = nullptr;
    int code = reserved ? open_reserved(res, conn_type, timeout, cert_info, use_sslv3, &s)
                        : open_direct(res, conn_type, timeout, cert_info, use_sslv3, &s);
    freeaddrinfo(res);
    if (s != nullptr) {
        *socketP = s;
        return 0;
    }
    if (code == 0)
        code = -util_socket_error();
    if (code == 0)
        code = -11;
    return code;
}

int http_open_socket_reserved_ex_wt(const char *host, uint16_t port, ssock_t **socketP,
                                    bool_t reserved, ssock_type_t conn_type, int timeout)
{
    return http_open_socket_reserved_ex_wt_wcert(host, port, socketP, reserved, conn_type,
                                                 timeout, nullptr, 1);
}

int http_open_socket_reserved_ex(const char *host, uint16_t port, ssock_t **socketP,
                                 bool_t reserved, ssock_type_t conn_type)
{
    return http_open_socket_reserved_ex_wt(host, port, socketP, reserved, conn_type, 0);
}

int http_open_socket_reserved(const char *host, uint16_t port, ssock_t **socketP,
                              bool_t reserved)
{
    return http_open_socket_reserved_ex(host, port, socketP, reserved, SSOCK_TYPE_PLAIN);
}

int http_open_socket_ex(const char *host, uint16_t port, ssock_t **socketP,
                        ssock_type_t conn_type)
{
    return http_open_socket_reserved_ex(host, port, socketP, 0, conn_type);
}

int http_open_socket(const char *host, uint16_t port, ssock_t **socketP)
{
    return http_open_socket_ex(host, port, socketP, SSOCK_TYPE_PLAIN);
}

int http_open_url_socket_reserved_ex_wt_wcert(const char *url, ssock_t **socketP,
                                              AuthInfo *authInfoP, bool_t reserved,
                                              ssock_type_t conn_type, int timeout,
                                              cert_auth_info *cert_info, bool_t use_sslv3)
{
    if (url == nullptr || socketP == nullptr || authInfoP == nullptr)
        return QN_HTTP_ERR_INVALID;
    authInfoP->username = nullptr;
    authInfoP->password = nullptr;
    authInfoP->domain = nullptr;

    http_url_t parsed;
    int rc = http_parse_url(url, &parsed);
    if (rc != 0)
        return rc;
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
        rc = http_open_socket_reserved_ex_wt_wcert(parsed.hu_host, parsed.hu_port, socketP,
                                                   reserved, conn_type, timeout, cert_info,
                                                   use_sslv3);
    http_free_url(&parsed);
    if (rc != 0)
        quilan::detail::release_auth(authInfoP);
    return rc;
}

int http_open_url_socket_reserved_ex_wt(const char *url, ssock_t **socketP,
                                        AuthInfo *authInfoP, bool_t reserved,
                                        ssock_type_t conn_type, int timeout)
{
    return http_open_url_socket_reserved_ex_wt_wcert(url, socketP, authInfoP, reserved,
                                                     conn_type, timeout, nullptr, 1);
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
