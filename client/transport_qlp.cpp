// The session protocol QLP (QLP-S inside TLS): opening and closing session
// connections, the request header and the three-line reply head.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "client/qlp_reply_head.h"
#include "client/transport.h"
#include "elem/kind_of.h"
#include "http/http_internal.h"
#include "platform/message.h"
#include "platform/owned.h"
#include "platform/ssock.h"
#include "platform/ssock_connect.h"
#include "platform/ssock_feed.h"
#include "platform/support.h"
#include "platform/text.h"

using quilan::detail::print_message;
using quilan::detail::print_messagef;

namespace {

// The fixed text takes 54 bytes. With a 3-digit payload length, 70 of the 127 usable bytes remain
// for user name and password together.
constexpr char kHeaderFormat[] =
    "BRELIX-D/1.0\r\nUser: %s\r\nPassword: %s\r\nContent-length: %zd\r\n\r\n";

}  // namespace

extern "C" {

// The length of the request header for these credentials (null ones are
// sent empty), or -1 when it would not fit the 127-byte header.
int qn_qlp_header_length(const char *usernameP, const char *userpassP, size_t payload_len)
{
    // With no buffer and size 0, snprintf only measures. A length of 127 passes; 128 gives -1, as
    // the terminator would no longer fit.
    int n = snprintf(nullptr, 0, kHeaderFormat, usernameP ? usernameP : "",
                     userpassP ? userpassP : "", static_cast<ssize_t>(payload_len));
    return (n < 0 || n >= QN_QLP_HEADER_BUF_SIZE) ? -1 : n;
}

bool_t qn_qlp_get_line(ssock_t *sock, char *line, int len)
{
    return quilan::detail::ssock_get_line(sock, line, len).ok();
}

ssize_t qn_qlp_process_reply_headers(ssock_t *sock, int *reply_content_lenP)
{
    quilan::detail::io_result why;
    return quilan::detail::qlp_read_reply_head(sock, reply_content_lenP, &why);
}

ssize_t qn_qlp_send_request(ssock_t *sock, const char *usernameP, const char *userpassP,
                            const char *payload, size_t payload_len, int *reply_content_lenP)
{
    quilan::detail::io_result why;
    ssize_t code = quilan::detail::qlp_send_request(sock, usernameP, userpassP, payload,
                                                    payload_len, reply_content_lenP, &why);
    // A failed write or read leaves its error number, as documented.
    if (!why.ok() && why.err != 0)
        errno = why.err;
    return code;
}

int qn_qlp_socket_open(const char *usernameP, const char *userpassP, const char *host,
                       int look_up_host, qn_server_transport_t transport_type, int port,
                       int timeout, ssock_t **new_socketP)
{
    (void)usernameP;
    (void)userpassP;
    quilan::detail::io_result why;
    return qn_qlp_socket_open_cert(host, look_up_host, transport_type, port, timeout, 0, nullptr,
                                   nullptr, new_socketP, &why);
}

int qn_qlp_socket_open_cert(const char *host, int look_up_host,
                            qn_server_transport_t transport_type, int port, int timeout,
                            int64_t deadline_us, cert_auth_info *cert,
                            quilan::detail::tls_client **tls, ssock_t **new_socketP,
                            quilan::detail::io_result *why)
{
    using namespace quilan::detail;
    *why = {io_status::invalid, EINVAL};
    if (!new_socketP)
        return -EINVAL;

    // Literal addresses of either family are used as they are; a name only
    // when look-ups are allowed.
    const uint16_t port16 = static_cast<uint16_t>(port);
    address_list addresses;
    struct in6_addr literal;
    const bool is_literal =
        host && (inet_addr(host) != INADDR_NONE || inet_pton(AF_INET6, host, &literal) == 1);
    if (!is_literal && (!look_up_host || !host)) {
        *why = {io_status::invalid, 0};
        return -2;
    }
    int system_error = 0;
    if (int rc = resolve_host(host, port16, &addresses, &system_error)) {
        const int err = rc == EAI_SYSTEM ? system_error : rc == EAI_MEMORY ? ENOMEM : EHOSTUNREACH;
        util_set_socket_error(err);
        log_syslog(7, "gethostbyname failed for %s, error = %d\n", host, err);
        *why = {io_status::resolve, 0};
        return -2;
    }

    connect_plan plan;
    plan.type = qn_server_transport_conn_type(transport_type);
    plan.timeout_ms = timeout * 1000;
    plan.deadline_us = deadline_us;
    // Without a settings record of the caller's, an empty one (no checks, no
    // client certificate) collects why a TLS connect failed.
    cert_auth_info own{};
    plan.cert = cert || plan.type != SSOCK_TYPE_TLS ? cert : &own;
    plan.tls = tls;
    connect_step step;
    size_t last = 0;
    ssock_t *sock = connect_any(addresses, plan, &step, &last, why);
    const scope_guard release_own([&own] { mempool_default_free(own.err_info); });
    if (sock) {
        int one = 1;
        int rc = ssock_setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (rc == -1)
            print_messagef(stdout, "qn_qlp_socket_open(): ssock_setsockopt() returns %d\n", rc);
        fflush(stdout);
        *new_socketP = sock;
        return 0;
    }
    // Without an error number of its own the attempt failed all the same.
    const int err = -(why->err != 0 ? why->err : EIO);
    if (step == connect_step::create) {
        print_message(stdout, "qn_qlp_socket_open(): ssock_new() returns failure\n");
    } else {
        print_messagef(stdout, "qn_qlp_socket_open(): ssock_connect() returns %d\n", -1);
        if (plan.type == SSOCK_TYPE_TLS && err != -ECONNREFUSED) {
            char text[INET6_ADDRSTRLEN];
            address_text(addresses.at[last], text, sizeof text);
            // What the TLS library said, or else the kind of the failure.
            const char *info = plan.cert->err_info;
            log_syslog(7, "SSL connect to %s:%hu failed: %s", text,
                       static_cast<unsigned short>(port),
                       info && *info ? info : qn_kind_name(kind_of(why->status)));
        }
    }
    fflush(stdout);
    return err;
}

void qn_qlp_socket_close(ssock_t *sock) { ssock_delete(sock); }

}  // extern "C"

namespace quilan::detail {

ssize_t qlp_read_reply_head(ssock_t *sock, int *reply_content_lenP, io_result *why)
{
    int dummy = 0;
    int *lenP = reply_content_lenP ? reply_content_lenP : &dummy;
    *lenP = 0;
    qlp_reply_head head;
    *why = ssock_feed(sock, head);
    if (!why->ok())
        head.end_of_input();
    *lenP = head.content_length();
    return head.result();
}

ssize_t qlp_request_text(const char *usernameP, const char *userpassP, const char *payload,
                         size_t payload_len, char **text, size_t *head_len, io_result *why)
{
    *text = nullptr;
    // A header that would be cut, or credentials that would add lines of
    // their own, are never sent.
    *why = {io_status::invalid, 0};
    if (text_has_crlf(usernameP) || text_has_crlf(userpassP))
        return QN_QLP_ERR_CANT_WRITE_REQUEST_HEADERS;
    int n = qn_qlp_header_length(usernameP, userpassP, payload_len);
    if (n < 0)
        return QN_QLP_ERR_CANT_WRITE_REQUEST_HEADERS;

    // Header and payload go out in one write: sent apart, the payload
    // would wake the server a second time for the rest of the request.
    *head_len = static_cast<size_t>(n);
    char *request =
        static_cast<char *>(mempool_alloc(mempool_default(), *head_len + payload_len + 1));
    if (request == nullptr) {
        *why = {io_status::no_memory, ENOMEM};
        return QN_QLP_ERR_CANT_WRITE_REQUEST_HEADERS;
    }
    snprintf(request, *head_len + 1, kHeaderFormat, usernameP ? usernameP : "",
             userpassP ? userpassP : "", static_cast<ssize_t>(payload_len));
    if (payload_len > 0)
        memcpy(request + *head_len, payload, payload_len);
    // The trace shows the request as it goes out, the credentials masked
    // as the HTTP trace masks its Authorization value.
    if (http_snoop_level() >= 1) {
        printf(kHeaderFormat, "********", "********", static_cast<ssize_t>(payload_len));
        fwrite(payload, 1, payload_len, stdout);
    }
    *text = request;
    *why = {};
    return 0;
}

ssize_t qlp_send_request(ssock_t *sock, const char *usernameP, const char *userpassP,
                         const char *payload, size_t payload_len, int *reply_content_lenP,
                         io_result *why)
{
    char *request = nullptr;
    size_t head_len = 0;
    if (ssize_t code =
            qlp_request_text(usernameP, userpassP, payload, payload_len, &request, &head_len, why))
        return code;
    size_t sent = 0;
    *why = ssock_send(sock, request, head_len + payload_len, &sent);
    // The header holds the password.
    wipe_secret(request, head_len);
    mempool_free(mempool_default(), request);
    return qlp_sent(head_len, payload_len, sent)
               ? qlp_read_reply_head(sock, reply_content_lenP, why)
               : qlp_send_failed(head_len, sent);
}

bool qlp_sent(size_t head_len, size_t payload_len, size_t sent)
{
    return sent >= head_len + payload_len;
}

ssize_t qlp_send_failed(size_t head_len, size_t sent)
{
    return sent < head_len ? QN_QLP_ERR_CANT_WRITE_REQUEST_HEADERS
                           : QN_QLP_ERR_CANT_WRITE_REQUEST_PAYLOAD;
}

}  // namespace quilan::detail
