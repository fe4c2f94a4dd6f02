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

#include "client/call_steps.h"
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

constexpr size_t kDebugBufSize = 32768;
constexpr int kReasonBufSize = 256;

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
        http_open_failed(c, rc, why);
        return false;
    }
    if (s->keep_alive) {
        s->sock = c.conn;
        s->last_time_used = quilan::detail::client_now_ms();
        s->kept_until = 0;
    }
    return true;
}

// Step 3: posts the request and reads the reply head. False with the call
// failed unless the server answered 200.
bool send(http_call &c, AuthInfo *auth)
{
    if (!http_fill_credentials(c, auth))
        return false;
    strtab_t *headers = nullptr;
    request_progress progress;
    int code =
        http_post_tracked(c.conn, c.url.get(), auth, c.req.doc, c.req.doc_len, &headers, &progress);
    c.headers.reset(headers);
    return http_judge_head(c, code, progress, drain_refusal_reply);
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
    long content_len;
    bool chunked;
    http_body_framing(c, &content_len, &chunked);
    if (!http_body_fits(c, bounds, content_len))
        return nullptr;
    const long max = bounds.max_reply();
    char too_large[kReasonBufSize];
    bounds.size_reason(too_large, sizeof too_large, "HTTP POST");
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
    return http_judge_body(c, bounds, f, ctx.get());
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
    if (http_prepare(c, i) && connect_and_send(c))
        result = read_reply(c, bounds);
    result = http_finish(c, bounds, result);
    http_settle_connection(c);
    return result;
}
