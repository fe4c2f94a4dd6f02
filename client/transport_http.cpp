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
#include "elem/kind_of.h"
#include "http/http_internal.h"
#include "http/owned_auth.h"
#include "http/reply_head.h"
#include "http/request_progress.h"
#include "platform/ssock_feed.h"
#include "platform/ssock_idle.h"
#include "reply/bounded_feed.h"
#include "reply/owned_ctx.h"
#include "platform/ssock.h"
#include "platform/ssock_connect.h"
#include "platform/support.h"
#include "quilan/reply.h"
#include "quilan/results.h"

namespace {

using namespace quilan::detail;

constexpr size_t kUrlBufSize = 2048;
constexpr size_t kDebugBufSize = 32768;
constexpr int kReasonBufSize = 256;

// One call: the request, the URL, the connection and the reply head, and
// how the call ended. A failed call carries the error number, reason and
// kind of its failed result.
struct http_call {
    qn_server_t *s;
    qn_request_t req{};
    pool_text url;
    ssock_t *conn = nullptr;  // the handle's kept connection, or this call's
    bool reused = false;      // conn was kept from an earlier call
    bool resend = false;      // the reused conn died before any reply byte
    strtab_ptr headers;
    reply_framing framing;   // the reply head's, read once with it
    int eno = 0;             // the call's error number, for the connection rule
    bool drop_kept = false;  // a kept connection left unusable by this call
    bool failed = false;
    pool_text reason;  // null for no reason
    qn_kind_t kind = QN_KIND_PASSED;
    int64_t deadline_us;  // the call's, which every connection it opens starts with

    http_call(qn_server_t *server, const call_bounds &bounds)
        : s(server), deadline_us(bounds.deadline_us())
    {}

    void fail(int e, const char *text, qn_kind_t why)
    {
        eno = e;
        reason.reset(text ? mempool_strdup(mempool_default(), text) : nullptr);
        failed = true;
        kind = why;
    }
    // Forgets the failed attempt on a dead kept connection, which is
    // dropped, before the request goes out once more on a new one.
    void start_over()
    {
        qn_server_drop_connection(s);
        conn = nullptr;
        reused = resend = false;
        headers.reset();
        eno = 0;
        drop_kept = failed = false;
        reason.reset();
        kind = QN_KIND_PASSED;
    }
};

// Whether a request that failed on a reused connection may go out once more
// on a new one: its write failed, or the connection ended or was reset
// before the first byte of the reply. A time-out is no sign of a closed
// connection (the server may still be working on the request), and once any
// byte of the reply has come the server has answered.
bool may_resend(const request_progress &p)
{
    const int err = p.why.err;
    switch (p.stage) {
        case request_stage::writing: return p.why.status != io_status::timed_out;
        case request_stage::no_reply:
            return p.why.status == io_status::end || err == ECONNRESET || err == EPIPE ||
                   err == ECONNABORTED;
        case request_stage::unsent:
        case request_stage::replied: break;
    }
    return false;
}

// The idle time-out that the reply head names ("Keep-Alive: timeout=N", N
// whole seconds), in milliseconds; -1 when it names none.
long keep_alive_timeout_ms(strtab_t *headers)
{
    const char *v = headers ? strtab_get(headers, "Keep-Alive") : nullptr;
    for (const char *p = v; p && *p;) {
        p += std::strspn(p, " \t,");
        const size_t n = std::strcspn(p, ",");
        if (n > 8 && text_starts_nocase(std::string_view(p, n), "timeout")) {
            const char *q = p + 7;
            q += std::strspn(q, " \t");
            if (*q == '=') {
                ++q;
                q += std::strspn(q, " \t");
                long seconds = 0;
                bool digits = false;
                // Anything beyond a day is as good as no limit here.
                for (; *q >= '0' && *q <= '9'; ++q, digits = true)
                    seconds = seconds < 86400 ? seconds * 10 + (*q - '0') : seconds;
                if (digits)
                    return seconds * 1000;
            }
        }
        p += n;
    }
    return -1;
}

// Whether the reply head says the server closes the connection after it
// ("Connection: close"): a kept connection then serves no further call.
bool announces_close(strtab_t *headers)
{
    const char *v = headers ? strtab_get(headers, "Connection") : nullptr;
    return v != nullptr && list_has_token(v, "close");
}

// Reads and drops the rest of a refused call's reply (a 401 or 407 with
// keep-alive: only its status line has been read), so the kept connection
// starts clean for the next call. False when the reply has no length, is
// too large to be worth reading, or cannot be read: the connection must
// then be dropped.
bool drain_refusal_reply(ssock_t *conn)
{
    constexpr long kMaxDrain = 64 * 1024;
    quilan::detail::reply_head_parser head(false, true);
    if (!quilan::detail::ssock_feed(conn, head).ok() || head.result() != QN_HTTP_STATUS_OK)
        return false;
    if (head.framing().coded)
        return false;
    long left = head.framing().length;
    if (left < 0 || left > kMaxDrain)
        return false;
    char buf[4096];
    while (left > 0) {
        size_t want = left < static_cast<long>(sizeof buf) ? static_cast<size_t>(left) : sizeof buf;
        size_t n = 0;
        if (!ssock_recv(conn, buf, want, &n).ok())
            return false;
        left -= static_cast<long>(n);
    }
    return true;
}

// Reads the raw reply for the debug styles, stopping (*over set) once more
// than max bytes (0: no limit) came. Returns false only when memory ran
// out.
bool debug_read(qn_server_t *s, ssock_t *conn, long content_len, long max, bool *over)
{
    const bool print = s->debugstyle == QN_PRINT_DONT_PARSE;
    fputs("\nOUTPUT:\n", stdout);
    pool_text buf(static_cast<char *>(mempool_alloc(mempool_default(), kDebugBufSize)));
    growbuf text(growbuf::unlimited, kDebugBufSize);
    if (!buf || text.reserve(kDebugBufSize) != grow::ok)
        return false;
    bool ok = true;
    unsigned long received = 0;
    for (;;) {
        size_t n = 0;
        if (!ssock_recv(conn, buf.get(), kDebugBufSize, &n).ok())
            break;
        received += static_cast<unsigned long>(n);
        if (max > 0 && received > static_cast<unsigned long>(max)) {
            *over = true;
            break;
        }
        if (!print)
            continue;
        fwrite(buf.get(), 1, n, stdout);
        if (text.append(buf.get(), n) != grow::ok) {
            ok = false;
            break;
        }
        if (content_len >= 0 && text.size() >= static_cast<size_t>(content_len))
            break;
    }
    // Out of memory ends the debug read at once: no closing line feed.
    if (ok)
        fputs("\n", stdout);
    fflush(stdout);
    if (ok && print)
        qn_server_set_raw_xml_output(s, text.data());
    return ok;
}

// Resolves the host and writes the URL. Only an IPv6 literal is written in
// brackets: a host name goes into the URL and the Host header as it is,
// whichever family it resolves to first. False when the host is unknown.
bool make_url(qn_server_t *s, char *url)
{
    // A literal address is one without a look-up on every call.
    const bool ipv6 = is_ipv6_literal(s->host);
    struct in_addr ipv4;
    if (!ipv6 && inet_pton(AF_INET, s->host, &ipv4) != 1) {
        address_list addresses;
        if (resolve_host(s->host, static_cast<uint16_t>(s->port), &addresses) != 0)
            return false;
    }
    if (!ipv6) {
        if (const char *fmt = qn_server_urlformat(s->servertype, 0))
            s->urlformat = fmt;
    }
    snprintf(url, kUrlBufSize, s->urlformat, s->host, s->port);
    return true;
}

// Step 1: the request document and the URL. False with the call failed.
bool prepare(http_call &c, qn_elem_t *i)
{
    qn_server_t *s = c.s;
    // A line break in a text that goes into the request head would let it
    // add header lines of its own: refuse before anything is sent.
    if (!qn_server_header_texts_safe(s)) {
        c.fail(QN_API_ERR_GENERAL, "HTTP POST" QN_REASON_LINE_BREAK_SUFFIX, QN_KIND_INVALID);
        return false;
    }
    // The document fails only for want of memory.
    if (qn_request_build(s, i, QN_REQUEST_HTTP, &c.req) != 0 || !c.req.doc) {
        c.fail(QN_API_ERR_GENERAL, nullptr, QN_KIND_NO_MEMORY);
        return false;
    }
    qn_transport_print_input(s, &c.req);
    c.url.reset(static_cast<char *>(mempool_alloc(mempool_default(), kUrlBufSize)));
    if (!c.url) {
        c.fail(QN_API_ERR_GENERAL, nullptr, QN_KIND_NO_MEMORY);
        return false;
    }
    if (!make_url(s, c.url.get())) {
        c.fail(QN_API_ERR_TRANSPORT, "unknown address format.", QN_KIND_RESOLVE);
        return false;
    }
    if (qn_client_xml_debug_from_env()) {
        fprintf(stderr, "QN_SERVER_INVOKE_ELEM:\nURL=::%s::\nXML=::%s::\n\n", c.url.get(),
                c.req.doc);
        fflush(stderr);
    }
    return true;
}

// Step 2: the handle's kept connection while it is young enough, else a new
// one (kept in the handle with keep-alive). The URL's credentials go to
// auth. False with the call failed.
bool open_or_reuse(http_call &c, AuthInfo *auth)
{
    qn_server_t *s = c.s;
    if (s->keep_alive && s->sock) {
        // Young enough for the client and for the server, and not closed by
        // the server while it was idle.
        uint64_t now = quilan::detail::client_now_ms();
        if (s->last_time_used + QN_KEEP_ALIVE_WINDOW_MS > now &&
            (s->kept_until == 0 || now < s->kept_until) && ssock_idle_usable(s->sock)) {
            c.conn = s->sock;
            c.reused = true;
            s->last_time_used = now;
            return true;
        }
        qn_server_drop_connection(s);
    }
    open_options o;
    o.reserved = s->style == QN_STYLE_HOSTSEQUIV;
    o.conn_type = qn_server_transport_conn_type(s->transport);
    o.timeout = s->timeout;
    o.deadline_us = c.deadline_us;
    o.cert = s->cert_info;
    o.use_sslv3 = s->use_sslv3;
    o.tls = &s->tls;
    io_result why;
    int rc = http_open_url(c.url.get(), &c.conn, auth, o, &why);
    if (rc != 0) {
        c.conn = nullptr;
        const qn_kind_t kind = kind_of(why.status);
        if (s->cert_info && s->cert_info->err_info && *s->cert_info->err_info) {
            char *text = s->cert_info->err_info;
            if (strlen(text) >= c.req.doc_cap)
                text[c.req.doc_cap - 1] = '\0';
            c.fail(-rc, text, kind);
        } else if (rc == QN_HTTP_ERR_NO_RESERVED_PORT) {
            c.fail(QN_API_ERR_NO_RESERVED_PORT,
                   "No permission to use 'hostsequiv' authentication, must be root.", kind);
        } else {
            char reason[64];
            snprintf(reason, sizeof reason, "Can't connect to host (err=%d).", -rc);
            c.fail(-rc, reason, kind);
        }
        if (s->cert_info && s->cert_info->err_info) {
            mempool_default_free(s->cert_info->err_info);
            s->cert_info->err_info = nullptr;
        }
        return false;
    }
    if (s->keep_alive) {
        s->sock = c.conn;
        s->last_time_used = quilan::detail::client_now_ms();
        s->kept_until = 0;
    }
    return true;
}

// Copies the handle's credentials where the URL gave none. False with the
// call failed.
bool fill_credentials(http_call &c, AuthInfo *auth)
{
    qn_server_t *s = c.s;
    if (!auth->password && s->password) {
        auth->password = mempool_strdup(mempool_default(), s->password);
        if (!auth->password) {
            c.fail(QN_API_ERR_NO_MEMORY, "Unable to allocate memory for password.",
                   QN_KIND_NO_MEMORY);
            return false;
        }
    }
    if (!auth->username && s->username) {
        auth->username = mempool_strdup(mempool_default(), s->username);
        if (!auth->username) {
            c.fail(QN_API_ERR_NO_MEMORY, "Unable to allocate memory for username.",
                   QN_KIND_NO_MEMORY);
            return false;
        }
    }
    return true;
}

// Step 3: posts the request and reads the reply head. False with the call
// failed unless the server answered 200.
bool send(http_call &c, AuthInfo *auth)
{
    qn_server_t *s = c.s;
    if (!fill_credentials(c, auth))
        return false;
    strtab_t *headers = nullptr;
    request_progress progress;
    int code =
        http_post_tracked(c.conn, c.url.get(), auth, c.req.doc, c.req.doc_len, &headers, &progress);
    c.headers.reset(headers);
    c.framing = progress.framing;
    if (code == QN_HTTP_ERR_SEND && c.reused && may_resend(progress)) {
        c.resend = true;
        return false;
    }
    if (code == QN_HTTP_ERR_SEND && progress.bad_length) {
        c.fail(QN_API_ERR_TRANSPORT,
               "HTTP POST - Bad reply: invalid or conflicting Content-Length.", QN_KIND_BAD_REPLY);
        return false;
    }
    if (s->keep_alive && announces_close(headers))
        c.drop_kept = true;
    if (code == QN_HTTP_ERR_NO_MEMORY) {
        c.fail(QN_API_ERR_NO_MEMORY, "Unable to allocate memory during http post request",
               QN_KIND_NO_MEMORY);
        return false;
    }
    if (code != QN_HTTP_STATUS_OK) {
        const bool refused =
            code == QN_HTTP_STATUS_UNAUTHORIZED || code == QN_HTTP_STATUS_PROXY_AUTH_REQUIRED;
        if (s->keep_alive && refused && !drain_refusal_reply(c.conn))
            c.drop_kept = true;
        // A whole head with a status that is no answer is a bad reply; a
        // head that did not come whole says why in the progress.
        const qn_kind_t kind = refused             ? QN_KIND_AUTH
                               : progress.why.ok() ? QN_KIND_BAD_REPLY
                                                   : kind_of(progress.why.status);
        // The reason of a failed exchange names its error number; one
        // without (a server's own 500, an end, a bad head) names errno as
        // it stands, as it always has.
        const int err = progress.why.err != 0 ? progress.why.err : errno;
        char reason[kReasonBufSize];
        qn_error_text(code, QN_SERVER_TRANSPORT_HTTP, 0, err, reason, sizeof reason);
        c.fail(qn_transport_errcode_to_api_errcode(code), reason, kind);
        return false;
    }
    return true;
}

// Steps 2 and 3 with the call's credentials, which are wiped and released
// once the request is out. A reused connection that died before any reply
// byte came gets the request once more on a new connection; a connection
// opened by this call never does.
bool attempt(http_call &c)
{
    owned_auth cred;
    return open_or_reuse(c, &cred.auth) && send(c, &cred.auth);
}

bool connect_and_send(http_call &c)
{
    if (attempt(c))
        return true;
    if (!c.resend)
        return false;
    c.start_over();
    return attempt(c);
}

// Step 4: the reply body, parsed into the result (or read raw for the
// debug styles), within the call's largest reply size. Null with the call
// failed.
qn_elem_t *read_reply(http_call &c, const call_bounds &bounds)
{
    // Only the exact lower-case token counts as chunked, as it always has:
    // callers' peers rely on that.
    const long content_len = c.framing.length;
    const bool chunked = content_len == -1 && c.framing.chunked;
    const long max = bounds.max_reply();
    char too_large[kReasonBufSize];
    bounds.size_reason(too_large, sizeof too_large, "HTTP POST");
    if (max > 0 && content_len > max) {
        c.fail(QN_API_ERR_TOO_LARGE, too_large, QN_KIND_TOO_LARGE);
        return nullptr;
    }
    if (c.s->debugstyle != QN_NO_DEBUG) {
        bool over = false;
        if (!debug_read(c.s, c.conn, content_len, max, &over))
            c.fail(QN_API_ERR_NO_MEMORY, "Unable to allocate memory", QN_KIND_NO_MEMORY);
        else if (over)
            c.fail(QN_API_ERR_TOO_LARGE, too_large, QN_KIND_TOO_LARGE);
        else
            c.fail(QN_API_ERR_GENERAL, "debugging bypassed xml parsing", QN_KIND_PASSED);
        return nullptr;
    }

    const bool debug = __atomic_load_n(&qn_xml_debug, __ATOMIC_RELAXED) > 0;
    if (debug)
        fputs("::XML DEBUG BEGIN::\n", stderr);
    ctx_ptr ctx(xml_create());
    if (!ctx) {
        c.fail(QN_API_ERR_NO_MEMORY, "Unable to allocate memory", QN_KIND_NO_MEMORY);
        return nullptr;
    }
    ctx->max_attributes = c.s->max_attributes;
    const int len = static_cast<int>(std::min<long>(content_len, INT_MAX));
    const feed_result f = chunked ? xml_parse_chunked_bounded(c.conn, ctx.get(), max)
                                  : xml_parse_bounded(c.conn, ctx.get(), len, max);
    if (!f.fed) {
        // A nesting limit that stopped the parse comes with no error
        // number: it is judged below.
        const int e = f.why.err;
        c.eno = QN_API_ERR_GENERAL;
        if (f.why.status == io_status::too_large && max > 0) {
            c.fail(QN_API_ERR_TOO_LARGE, too_large, QN_KIND_TOO_LARGE);
            return nullptr;
        }
        if (f.why.status == io_status::timed_out || bounds.expired()) {
            c.fail(QN_API_ERR_TIMED_OUT, "Timeout. Could not read API response.",
                   QN_KIND_TIMED_OUT);
            return nullptr;
        }
        if (e != 0) {
            char reason[64];
            snprintf(reason, sizeof reason, "Could not read API response (err=%d).", e);
            c.fail(e, reason, kind_of(f.why.status));
            return nullptr;
        }
    }
    // A deadline that passed while the last bytes were parsed fails the
    // call as well: a reply is never taken after the deadline.
    if (bounds.expired()) {
        c.fail(QN_API_ERR_TIMED_OUT, "Timeout. Could not read API response.", QN_KIND_TIMED_OUT);
        return nullptr;
    }
    // Memory that ran out says nothing about the reply.
    if (ctx->no_memory) {
        c.fail(QN_API_ERR_NO_MEMORY, "Unable to allocate memory", QN_KIND_NO_MEMORY);
        return nullptr;
    }
    // A document that does not parse, or lacks its results, was cut short
    // when the reading ended early.
    const qn_kind_t cut = f.why.ok() ? QN_KIND_BAD_REPLY : kind_of(f.why.status);
    if (ctx->parse_error) {
        c.kind = cut;
        return qn_parse_error(ctx.get());
    }
    if (__atomic_load_n(&qn_xml_debug, __ATOMIC_RELAXED) > 0)
        fputs("::XML DEBUG END::\n", stderr);
    qn_elem_t *result = qn_take_result(ctx->elemStack, &c.kind);
    if (c.kind == QN_KIND_BAD_REPLY)
        c.kind = cut;
    return result;
}

// Step 5: closes this call's connection, or drops a kept one that the call
// failed on or that the server said it closes.
void settle_connection(http_call &c)
{
    qn_server_t *s = c.s;
    if (!c.conn)
        return;
    if (!s->keep_alive) {
        if (s->sock == c.conn)
            s->sock = nullptr;
        ssock_delete(c.conn);
    } else if ((c.eno != 0 && c.eno != QN_API_ERR_AUTH) || c.drop_kept) {
        qn_server_drop_connection(s);
    } else if (s->sock == c.conn && c.headers) {
        // A server that names its idle time-out closes the connection after
        // it: the connection is not reused later than that.
        const long idle_ms = keep_alive_timeout_ms(c.headers.get());
        if (idle_ms == 0)
            qn_server_drop_connection(s);
        else if (idle_ms > 0 && idle_ms < long(QN_KEEP_ALIVE_WINDOW_MS))
            s->kept_until = quilan::detail::client_now_ms() + uint64_t(idle_ms);
        else
            s->kept_until = 0;
    }
}

}  // namespace

extern "C" qn_elem_t *qn_server_invoke_elem_http(qn_server_t *s, qn_elem_t *i)
{
    if (!s || !i) {
        if (s)
            s->last_kind = QN_KIND_INVALID;
        errno = EINVAL;
        return nullptr;
    }
    const call_bounds bounds(s);
    http_call c(s, bounds);
    qn_elem_t *result = nullptr;
    if (prepare(c, i) && connect_and_send(c))
        result = read_reply(c, bounds);
    // Past the deadline every wait fails: that is why the call failed.
    if (c.failed && !result && bounds.expired()) {
        char reason[kReasonBufSize];
        bounds.deadline_reason(reason, sizeof reason, "HTTP POST");
        c.fail(QN_API_ERR_TIMED_OUT, reason, QN_KIND_TIMED_OUT);
    }
    if (c.failed && !result)
        result = qn_results_new("failed", c.reason.get(), c.eno);
    s->last_kind = c.kind;
    qn_request_finish(&c.req);
    settle_connection(c);
    return result;
}
