// Invocation over HTTP and HTTPS: one request document posted to the
// server's API URL, the reply body parsed while it arrives, every failure
// turned into a failed `results` element.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "client/transport.h"
#include "http/http_internal.h"
#include "platform/ssock.h"
#include "platform/support.h"
#include "quilan/reply.h"
#include "quilan/results.h"

namespace {

constexpr size_t kUrlBufSize = 2048;
constexpr size_t kDebugBufSize = 32768;
constexpr int kReasonBufSize = 256;

// The outcome of a call that failed before a reply was parsed.
struct failure {
    int eno = 0;
    char *reason = nullptr; // default pool, or null for no reason
    bool failed = false;

    void set(int e, const char *text)
    {
        eno = e;
        mempool_default_free(reason);
        reason = text ? mempool_strdup(mempool_default(), text) : nullptr;
        failed = true;
    }
    ~failure() { mempool_default_free(reason); }
};

// Credentials for the post: the URL's own (from the opener) completed with
// the handle's. Every text is wiped before it is released.
struct credentials {
    AuthInfo auth{};
    ~credentials()
    {
        qn_client_release_secret(auth.username);
        qn_client_release_secret(auth.password);
        mempool_default_free(auth.domain);
    }
};

// Whether the reply head says the server closes the connection after it
// ("Connection: close"): a kept connection then serves no further call.
bool announces_close(strtab_t *headers)
{
    const char *v = headers ? strtab_get(headers, "Connection") : nullptr;
    for (const char *p = v; p && *p;) {
        p += std::strspn(p, " \t,");
        const size_t n = std::strcspn(p, " \t,");
        if (n == 5 && strncasecmp(p, "close", 5) == 0)
            return true;
        p += n;
    }
    return false;
}

// Reads and drops the rest of a refused call's reply (a 401 or 407 with
// keep-alive: only its status line has been read), so the kept connection
// starts clean for the next call. False when the reply has no length, is
// too large to be worth reading, or cannot be read: the connection must
// then be dropped.
bool drain_refusal_reply(ssock_t *conn)
{
    constexpr long kMaxDrain = 64 * 1024;
    char line[4096];
    long left = -1;
    for (;;) {
        if (!http_getline(conn, line, sizeof line))
            return false;
        if (line[0] == '\0')
            break;
        if (strncasecmp(line, "Content-Length:", 15) == 0)
            left = strtol(line + 15, nullptr, 10);
        else if (strncasecmp(line, "Transfer-Encoding:", 18) == 0)
            return false;
    }
    if (left < 0 || left > kMaxDrain)
        return false;
    char buf[4096];
    while (left > 0) {
        size_t want = left < static_cast<long>(sizeof buf) ? static_cast<size_t>(left) : sizeof buf;
        ssize_t n = ssock_read(conn, buf, want);
        if (n <= 0)
            return false;
        left -= n;
    }
    return true;
}

// Reads the raw reply for the debug styles. Returns false only when memory
// ran out.
bool debug_read(qn_server_t *s, ssock_t *conn, long content_len)
{
    const bool print = s->debugstyle == QN_PRINT_DONT_PARSE;
    fputs("\nOUTPUT:\n", stdout);
    char *buf = static_cast<char *>(mempool_alloc(mempool_default(), kDebugBufSize));
    size_t cap = kDebugBufSize;
    char *text = static_cast<char *>(mempool_alloc(mempool_default(), cap));
    if (!buf || !text) {
        mempool_default_free(buf);
        mempool_default_free(text);
        return false;
    }
    size_t total = 0;
    text[0] = '\0';
    bool ok = true;
    for (;;) {
        ssize_t n = ssock_read(conn, buf, kDebugBufSize);
        if (n <= 0)
            break;
        if (!print)
            continue;
        fwrite(buf, 1, static_cast<size_t>(n), stdout);
        if (total + static_cast<size_t>(n) + 1 > cap) {
            size_t ncap = cap;
            while (total + static_cast<size_t>(n) + 1 > ncap)
                ncap *= 2;
            auto *grown = static_cast<char *>(mempool_realloc(mempool_default(), text, ncap));
            if (!grown) {
                ok = false;
                break;
            }
            text = grown;
            cap = ncap;
        }
        memcpy(text + total, buf, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
        text[total] = '\0';
        if (content_len >= 0 && total >= static_cast<size_t>(content_len))
            break;
    }
    // Out of memory ends the debug read at once: no closing line feed.
    if (ok)
        fputs("\n", stdout);
    fflush(stdout);
    if (ok && print)
        qn_server_set_raw_xml_output(s, text);
    mempool_default_free(buf);
    mempool_default_free(text);
    return ok;
}

// Opens a new connection by URL. 0 with *conn set, or fills f.
int open_connection(qn_server_t *s, const char *url, credentials &cred, size_t reason_cap,
                    ssock_t **conn, failure &f)
{
    int c = http_open_url_socket_reserved_ex_wt_wcert(
        url, conn, &cred.auth, s->style == QN_STYLE_HOSTSEQUIV,
        qn_server_transport_conn_type(s->transport), s->timeout, s->cert_info, s->use_sslv3);
    if (c == 0)
        return 0;
    *conn = nullptr;
    if (s->cert_info && s->cert_info->err_info && *s->cert_info->err_info) {
        char *text = s->cert_info->err_info;
        if (strlen(text) >= reason_cap)
            text[reason_cap - 1] = '\0';
        f.set(-c, text);
    } else if (c == QN_HTTP_ERR_NO_RESERVED_PORT) {
        f.set(QN_API_ERR_NO_RESERVED_PORT,
              "No permission to use 'hostsequiv' authentication, must be root.");
    } else {
        char reason[64];
        snprintf(reason, sizeof reason, "Can't connect to host (err=%d).", -c);
        f.set(-c, reason);
    }
    if (s->cert_info && s->cert_info->err_info) {
        mempool_default_free(s->cert_info->err_info);
        s->cert_info->err_info = nullptr;
    }
    return c;
}

// Copies the handle's credentials where the URL gave none.
bool fill_credentials(qn_server_t *s, credentials &cred, failure &f)
{
    if (!cred.auth.password && s->password) {
        cred.auth.password = mempool_strdup(mempool_default(), s->password);
        if (!cred.auth.password) {
            f.set(QN_API_ERR_NO_MEMORY, "Unable to allocate memory for password.");
            return false;
        }
    }
    if (!cred.auth.username && s->username) {
        cred.auth.username = mempool_strdup(mempool_default(), s->username);
        if (!cred.auth.username) {
            f.set(QN_API_ERR_NO_MEMORY, "Unable to allocate memory for username.");
            return false;
        }
    }
    return true;
}

// Parses the reply body into the result, or fills f when it could not be
// read. *eno is the call's error number for the connection rule.
qn_elem_t *parse_reply(ssock_t *conn, long content_len, bool chunked, failure &f, int *eno)
{
    const bool debug = __atomic_load_n(&qn_xml_debug, __ATOMIC_RELAXED) > 0;
    if (debug)
        fputs("::XML DEBUG BEGIN::\n", stderr);
    xml_ctx *ctx = xml_create();
    if (!ctx) {
        f.set(QN_API_ERR_NO_MEMORY, "Unable to allocate memory");
        return nullptr;
    }
    errno = 0;
    const int len = static_cast<int>(std::min<long>(content_len, INT_MAX));
    bool_t fed = chunked ? xml_parse_chunked_encoding(conn, ctx) : xml_parse(conn, ctx, len);
    if (!fed) {
        int e = errno;
        *eno = QN_API_ERR_GENERAL;
        if (e != 0) {
            if (e == ETIMEDOUT) {
                f.set(QN_API_ERR_TIMED_OUT, "Timeout. Could not read API response.");
            } else {
                char reason[64];
                snprintf(reason, sizeof reason, "Could not read API response (err=%d).", e);
                f.set(e, reason);
            }
            xml_release(ctx);
            return nullptr;
        }
    }
    qn_elem_t *result;
    if (ctx->parse_error) {
        result = qn_parse_error(ctx);
    } else {
        if (__atomic_load_n(&qn_xml_debug, __ATOMIC_RELAXED) > 0)
            fputs("::XML DEBUG END::\n", stderr);
        result = qn_vorn_get_result(ctx->elemStack);
    }
    xml_release(ctx);
    return result;
}

// Resolves the host and writes the URL, switching the handle to the
// unbracketed format for an IPv4 host. False when the host is unknown.
bool make_url(qn_server_t *s, char *url)
{
    // A dotted IPv4 address is one without a look-up on every call.
    struct in_addr ipv4;
    bool is_ipv4 = inet_pton(AF_INET, s->host, &ipv4) == 1;
    if (!is_ipv4) {
        char service[16];
        snprintf(service, sizeof service, "%d", s->port);
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        struct addrinfo *res = nullptr;
        if (getaddrinfo(s->host, service, &hints, &res) != 0 || !res) {
            if (res)
                freeaddrinfo(res);
            return false;
        }
        is_ipv4 = res->ai_family == AF_INET;
        freeaddrinfo(res);
    }
    if (is_ipv4) {
        if (const char *fmt = qn_server_urlformat(s->servertype, 0))
            s->urlformat = fmt;
    }
    snprintf(url, kUrlBufSize, s->urlformat, s->host, s->port);
    return true;
}

} // namespace

extern "C" qn_elem_t *qn_server_invoke_elem_http(qn_server_t *s, qn_elem_t *i)
{
    if (!s || !i) {
        errno = EINVAL;
        return nullptr;
    }
    failure f;
    qn_request_t req{};
    char *url = nullptr;
    strtab_t *headers = nullptr;
    ssock_t *conn = nullptr;
    qn_elem_t *result = nullptr;
    int eno = 0;
    bool drop_kept = false; // a kept connection left unusable by this call

    // A line break in a text that goes into the request head would let it
    // add header lines of its own: refuse before anything is sent.
    if (!qn_server_header_texts_safe(s)) {
        f.set(QN_API_ERR_GENERAL, "HTTP POST" QN_REASON_LINE_BREAK_SUFFIX);
        goto done;
    }

    if (qn_request_build(s, i, QN_REQUEST_HTTP, &req) != 0 || !req.doc) {
        f.set(QN_API_ERR_GENERAL, nullptr);
        goto done;
    }
    if (s->debugstyle == QN_PRINT_DONT_PARSE) {
        fputs("INPUT:\n", stdout);
        fwrite(req.doc, 1, req.doc_len, stdout);
        fputs("\n", stdout);
        fflush(stdout);
    }

    url = static_cast<char *>(mempool_alloc(mempool_default(), kUrlBufSize));
    if (!url) {
        f.set(QN_API_ERR_GENERAL, nullptr);
        goto done;
    }
    if (!make_url(s, url)) {
        f.set(QN_API_ERR_TRANSPORT, "unknown address format.");
        goto done;
    }

    if (qn_client_xml_debug_from_env()) {
        fprintf(stderr, "QN_SERVER_INVOKE_ELEM:\nURL=::%s::\nXML=::%s::\n\n", url, req.doc);
        fflush(stderr);
    }

    if (s->keep_alive && s->sock) {
        uint64_t now = quilan::detail::client_now_ms();
        if (s->last_time_used + QN_KEEP_ALIVE_WINDOW_MS > now) {
            conn = s->sock;
            s->last_time_used = now;
        } else {
            qn_server_drop_connection(s);
        }
    }

    {
        credentials cred;
        if (!conn) {
            if (open_connection(s, url, cred, req.doc_cap, &conn, f) != 0)
                goto done;
            if (s->keep_alive) {
                s->sock = conn;
                s->last_time_used = quilan::detail::client_now_ms();
            }
        }
        if (!fill_credentials(s, cred, f)) {
            eno = f.eno;
            goto done;
        }
        int code = http_post_request(conn, url, &cred.auth, req.doc, req.doc_len, &headers);
        if (s->keep_alive && announces_close(headers))
            drop_kept = true;
        if (code == QN_HTTP_ERR_NO_MEMORY) {
            f.set(QN_API_ERR_NO_MEMORY, "Unable to allocate memory during http post request");
            eno = f.eno;
            goto done;
        }
        if (code != QN_HTTP_STATUS_OK) {
            const bool refused = code == QN_HTTP_STATUS_UNAUTHORIZED ||
                                 code == QN_HTTP_STATUS_PROXY_AUTH_REQUIRED;
            if (s->keep_alive && refused && !drain_refusal_reply(conn))
                drop_kept = true;
            char reason[kReasonBufSize];
            qn_error_string(code, QN_SERVER_TRANSPORT_HTTP, 0, reason, sizeof reason);
            f.set(qn_transport_errcode_to_api_errcode(code), reason);
            eno = f.eno;
            goto done;
        }
    }

    {
        long content_len = headers ? strtab_get_num_default(headers, "Content-Length", -1) : -1;
        bool chunked = false;
        if (content_len == -1) {
            const char *te = headers ? strtab_get_default(headers, "Transfer-Encoding", "") : "";
            chunked = te && strcmp(te, "chunked") == 0;
        }
        if (s->debugstyle != QN_NO_DEBUG) {
            if (!debug_read(s, conn, content_len))
                f.set(QN_API_ERR_NO_MEMORY, "Unable to allocate memory");
            else
                f.set(QN_API_ERR_GENERAL, "debugging bypassed xml parsing");
            eno = f.eno;
            goto done;
        }
        result = parse_reply(conn, content_len, chunked, f, &eno);
        if (f.failed)
            eno = f.eno;
    }

done:
    if (f.failed && !result)
        result = qn_results_new("failed", f.reason, f.eno);
    qn_request_finish(&req);
    if (conn) {
        if (!s->keep_alive) {
            if (s->sock == conn)
                s->sock = nullptr;
            ssock_delete(conn);
        } else if ((eno != 0 && eno != QN_API_ERR_AUTH) || drop_kept) {
            qn_server_drop_connection(s);
        }
    }
    if (headers)
        strtab_delete(headers);
    mempool_default_free(url);
    return result;
}
