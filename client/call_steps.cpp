// The shared steps of an HTTP(S) call: the request and URL, and how the
// open, the reply head and the reply body of a call are judged.
#include "client/call_steps.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>

#include "elem/kind_of.h"
#include "http/http1_fields.h"
#include "http/http_internal.h"
#include "platform/ssock_connect.h"
#include "platform/support.h"
#include "quilan/reply.h"
#include "quilan/results.h"

namespace quilan::detail {

void http_call::fail(int e, const char *text, qn_kind_t why)
{
    eno = e;
    reason.reset(text ? mempool_strdup(mempool_default(), text) : nullptr);
    failed = true;
    kind = why;
}

void http_call::start_over()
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

namespace {

constexpr size_t kUrlBufSize = 2048;
constexpr int kReasonBufSize = 256;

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

}  // namespace

bool http_prepare(http_call &c, qn_elem_t *i)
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

// Copies the handle's credentials where the URL gave none. False with the
// call failed.
bool http_fill_credentials(http_call &c, AuthInfo *auth)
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

void http_open_failed(http_call &c, int rc, const io_result &why)
{
    qn_server_t *s = c.s;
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
}

// Whether a request that failed on a reused connection may go out once more
// on a new one: its write failed, or the connection ended or was reset
// before the first byte of the reply. A time-out is no sign of a closed
// connection (the server may still be working on the request), and once any
// byte of the reply has come the server has answered.
bool http_may_resend(const request_progress &p)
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

bool http_judge_head(http_call &c, int code, const request_progress &progress,
                     bool (*drain)(ssock_t *))
{
    qn_server_t *s = c.s;
    strtab_t *headers = c.headers.get();
    c.framing = progress.framing;
    if (code == QN_HTTP_ERR_SEND && c.reused && http_may_resend(progress)) {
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
        if (s->keep_alive && refused && !(drain && drain(c.conn)))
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

void http_body_framing(const http_call &c, long *content_len, bool *chunked)
{
    // Only the exact lower-case token counts as chunked, as it always has:
    // callers' peers rely on that.
    *content_len = c.framing.length;
    *chunked = *content_len == -1 && c.framing.chunked;
}

bool http_body_fits(http_call &c, const call_bounds &bounds, long content_len)
{
    if (bounds.max_reply() <= 0 || content_len <= bounds.max_reply())
        return true;
    char too_large[kReasonBufSize];
    bounds.size_reason(too_large, sizeof too_large, "HTTP POST");
    c.fail(QN_API_ERR_TOO_LARGE, too_large, QN_KIND_TOO_LARGE);
    return false;
}

qn_elem_t *http_judge_body(http_call &c, const call_bounds &bounds, const feed_result &f,
                           xml_ctx *ctx)
{
    char too_large[kReasonBufSize];
    bounds.size_reason(too_large, sizeof too_large, "HTTP POST");
    if (!f.fed) {
        // A nesting limit that stopped the parse comes with no error
        // number: it is judged below.
        const int e = f.why.err;
        c.eno = QN_API_ERR_GENERAL;
        if (f.why.status == io_status::too_large && bounds.max_reply() > 0) {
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
        return qn_parse_error(ctx);
    }
    if (__atomic_load_n(&qn_xml_debug, __ATOMIC_RELAXED) > 0)
        fputs("::XML DEBUG END::\n", stderr);
    qn_elem_t *result = qn_take_result(ctx->elemStack, &c.kind);
    if (c.kind == QN_KIND_BAD_REPLY)
        c.kind = cut;
    return result;
}

qn_elem_t *http_finish(http_call &c, const call_bounds &bounds, qn_elem_t *result)
{
    // Past the deadline every wait fails: that is why the call failed.
    if (c.failed && !result && bounds.expired()) {
        char reason[kReasonBufSize];
        bounds.deadline_reason(reason, sizeof reason, "HTTP POST");
        c.fail(QN_API_ERR_TIMED_OUT, reason, QN_KIND_TIMED_OUT);
    }
    if (c.failed && !result)
        result = qn_results_new("failed", c.reason.get(), c.eno);
    c.s->last_kind = c.kind;
    qn_request_finish(&c.req);
    return result;
}

void http_settle_connection(http_call &c)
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

}  // namespace quilan::detail
