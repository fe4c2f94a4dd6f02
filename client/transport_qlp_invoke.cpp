// Invocation over the session protocol: the request document behind the
// session header on a connection of its own, the reply parsed into the
// result, every failure a failed `results` element with its kind.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/qlp_steps.h"
#include "client/transport.h"
#include "elem/kind_of.h"
#include "platform/ssock.h"
#include "platform/support.h"
#include "quilan/reply.h"
#include "reply/bounded_feed.h"
#include "quilan/results.h"

namespace {

using quilan::detail::call_bounds;
using quilan::detail::io_result;
using quilan::detail::io_status;
using quilan::detail::kind_of;
using namespace quilan::detail;

constexpr size_t kDebugBufSize = 32768;

void close_sock(qn_server_t *s)
{
    if (s->sock) {
        qn_qlp_socket_close(s->sock);
        s->sock = nullptr;
    }
}

// Reads and drops (or prints) the reply for the debug styles, stopping
// (*over set) once more than max bytes (0: no limit) came. False when the
// read buffer could not be allocated.
bool debug_consume(qn_server_t *s, long max, bool *over)
{
    const bool print = s->debugstyle == QN_PRINT_DONT_PARSE;
    if (print)
        fputs("\nOUTPUT:\n", stdout);
    char *buf = static_cast<char *>(mempool_alloc(mempool_default(), kDebugBufSize));
    if (!buf)
        return false;
    unsigned long received = 0;
    for (;;) {
        size_t n = 0;
        if (!quilan::detail::ssock_recv(s->sock, buf, kDebugBufSize, &n).ok())
            break;
        received += static_cast<unsigned long>(n);
        if (max > 0 && received > static_cast<unsigned long>(max)) {
            *over = true;
            break;
        }
        if (print)
            fwrite(buf, 1, n, stdout);
    }
    fputs("\n", stdout);
    fflush(stdout);
    mempool_free(mempool_default(), buf);
    return true;
}

// The parsed result in *out; false when memory ran out for the parser
// context or during the parse.
bool parse_reply(qn_server_t *s, int content_len, const call_bounds &bounds, outcome *out)
{
    const long max = bounds.max_reply();
    if (max > 0 && content_len > max) {
        close_sock(s);
        *out = too_large(bounds);
        return true;
    }
    if (__atomic_load_n(&qn_xml_debug, __ATOMIC_RELAXED) > 0)
        fputs("::XML DEBUG BEGIN::\n", stderr);
    xml_ctx *ctx = xml_create();
    if (!ctx)
        return false;
    ctx->max_attributes = s->max_attributes;
    // The feeder's result decides only when the call's own bounds stopped
    // it; a body that could not be read shows up as a parse error or a
    // missing root, whose kind then says how the reading ended.
    const quilan::detail::feed_result f =
        quilan::detail::xml_parse_bounded(s->sock, ctx, content_len, max);
    close_sock(s);
    const bool parsed = quilan::detail::qlp_judge_body(bounds, f, ctx, out);
    xml_release(ctx);
    return parsed;
}

// Step 2: the connection, bounded by the call's deadline. 0, or the session
// error code with *extra the opener's error number and *why why it failed.
ssize_t open_session(qn_server_t *s, const call_bounds &bounds, int *extra, io_result *why)
{
    *why = {};
    if (s->sock)
        return 0;
    cert_auth_info *cert = s->transport == QN_SERVER_TRANSPORT_QLPS ? s->cert_info : nullptr;
    int e = qn_qlp_socket_open_cert(s->host, s->look_up_host, s->transport, s->port, s->timeout,
                                    bounds.deadline_us(), cert, &s->tls, &s->sock, why);
    if (e == 0)
        return 0;
    s->sock = nullptr;
    *extra = -e;
    return e == -1 ? QN_QLP_ERR_CANT_CONNECT_USING_HOSTEQUIV : QN_QLP_ERR_CANT_CONNECT;
}

// Steps 3 and 4: sends the request and reads the reply into *out. 200
// (*out set, also for a call stopped by its bounds), or the session error
// code of the failure with *why how the exchange ended.
ssize_t exchange(qn_server_t *s, const qn_request_t &req, const call_bounds &bounds, outcome *out,
                 io_result *why)
{
    int content_len = 0;
    ssize_t code = quilan::detail::qlp_send_request(s->sock, s->username, s->password, req.doc,
                                                    req.doc_len, &content_len, why);
    if (code != QN_HTTP_STATUS_OK) {
        // A head that failed without an error number of its own names
        // errno as the exchange left it (see failed).
        if (why->err == 0)
            why->err = errno;
        close_sock(s);
        return code;
    }
    if (s->debugstyle != QN_NO_DEBUG) {
        bool over = false;
        bool ok = debug_consume(s, bounds.max_reply(), &over);
        close_sock(s);
        if (ok && over) {
            *out = too_large(bounds);
            return QN_HTTP_STATUS_OK;
        }
        return ok ? QN_QLP_ERR_DEBUG_BYPASSED_REPLY_XML_PARSING
                  : QN_QLP_ERR_CANT_ALLOC_REPLY_DEBUG_BUF;
    }
    if (!parse_reply(s, content_len, bounds, out))
        return QN_QLP_ERR_CANT_ALLOC_REPLY_XML_BUF;
    return QN_HTTP_STATUS_OK;
}

// The call after the checks of the handle: the result, or a failed one
// (past the deadline, every wait fails: that is then why).
outcome invoke(qn_server_t *s, qn_elem_t *i, qn_request_t *req, const call_bounds &bounds)
{
    auto failed = [&bounds](ssize_t code, int extra, const io_result &why) {
        return qlp_failed(bounds, code, extra, why);
    };
    if (ssize_t code = qlp_build(s, i, req))
        return failed(code, 0, {});
    // A header that does not fit its buffer would go out cut.
    if (qn_qlp_header_length(s->username, s->password, req->doc_len) < 0)
        return qlp_header_too_long();
    qn_transport_print_input(s, req);
    if (qn_client_xml_debug_from_env()) {
        fprintf(stderr, "QN_SERVER_INVOKE_ELEM:\nXML=::%s::\n\n", req->doc);
        fflush(stderr);
    }
    int extra = 0;
    io_result why;
    if (ssize_t code = open_session(s, bounds, &extra, &why)) {
        return qlp_open_failed(s, bounds, code, extra, why);
    }
    outcome out{nullptr, QN_KIND_PASSED};
    ssize_t code = exchange(s, *req, bounds, &out, &why);
    return code == QN_HTTP_STATUS_OK ? out : failed(code, 0, why);
}

}  // namespace

extern "C" qn_elem_t *qn_server_invoke_elem_qlp(qn_server_t *s, qn_elem_t *i)
{
    if (!s || !i) {
        if (s)
            s->last_kind = QN_KIND_INVALID;
        errno = EINVAL;
        return nullptr;
    }
    // Texts that would add lines of their own to the session header are
    // refused before anything is built or sent.
    if (!qn_server_header_texts_safe(s)) {
        const outcome out = qlp_line_break();
        s->last_kind = out.kind;
        return out.result;
    }

    const call_bounds bounds(s);
    qn_request_t req{};
    const outcome out = invoke(s, i, &req, bounds);
    s->last_kind = out.kind;
    close_sock(s);
    qn_request_finish(&req);
    return out.result;
}
