// The shared steps of a session-protocol call.
#include "client/qlp_steps.h"

#include <cstdio>

#include "elem/kind_of.h"
#include "platform/support.h"
#include "quilan/reply.h"
#include "quilan/results.h"

namespace quilan::detail {
namespace {

constexpr int kReasonBufSize = 256;

// The kind of a failure with a session code: a head that did not come
// whole says why; otherwise the code does.
qn_kind_t code_kind(ssize_t code, const io_result &why)
{
    switch (code) {
        case QN_HTTP_STATUS_UNAUTHORIZED: return QN_KIND_AUTH;
        case QN_QLP_ERR_CANT_ALLOC_REPLY_DEBUG_BUF:
        case QN_QLP_ERR_CANT_ALLOC_REPLY_XML_BUF:
        case QN_QLP_ERR_CANT_ALLOC_REQUEST_XML_BUF:
        case QN_QLP_ERR_CANT_ENCODE_REQUEST: return QN_KIND_NO_MEMORY;
        case QN_QLP_ERR_DEBUG_BYPASSED_REPLY_XML_PARSING: return QN_KIND_PASSED;
        default: return why.ok() ? QN_KIND_BAD_REPLY : kind_of(why.status);
    }
}

outcome failed(ssize_t code, int extra, const io_result &why)
{
    char reason[kReasonBufSize];
    // Only status 500 names an error number: that of the exchange, or for a
    // server's own 500 errno as the exchange left it, as it always has.
    qn_error_text(code, QN_SERVER_TRANSPORT_QLP, extra, why.err, reason, sizeof reason);
    return {qn_results_new("failed", reason, qn_transport_errcode_to_api_errcode(code)),
            code_kind(code, why)};
}

}  // namespace

// The failed results of a call stopped by its bounds.
outcome past_deadline(const call_bounds &bounds)
{
    char reason[kReasonBufSize];
    bounds.deadline_reason(reason, sizeof reason, "QLP");
    return {qn_results_new("failed", reason, QN_API_ERR_TIMED_OUT), QN_KIND_TIMED_OUT};
}

outcome too_large(const call_bounds &bounds)
{
    char reason[kReasonBufSize];
    bounds.size_reason(reason, sizeof reason, "QLP");
    return {qn_results_new("failed", reason, QN_API_ERR_TOO_LARGE), QN_KIND_TOO_LARGE};
}

outcome qlp_line_break()
{
    return {qn_results_new("failed", "QLP" QN_REASON_LINE_BREAK_SUFFIX, QN_API_ERR_GENERAL),
            QN_KIND_INVALID};
}

outcome qlp_header_too_long()
{
    return {qn_results_new("failed",
                           "QLP - User name and password too long for the session "
                           "header; request not sent.",
                           QN_API_ERR_GENERAL),
            QN_KIND_INVALID};
}

outcome qlp_failed(const call_bounds &bounds, ssize_t code, int extra, const io_result &why)
{
    return bounds.expired() ? past_deadline(bounds) : failed(code, extra, why);
}

ssize_t qlp_build(qn_server_t *s, qn_elem_t *i, qn_request_t *req)
{
    int built = qn_request_build(s, i, QN_REQUEST_QLP, req);
    if (built == -1 || (built == 0 && !req->doc))
        return QN_QLP_ERR_CANT_ENCODE_REQUEST;
    if (built != 0)
        return QN_QLP_ERR_CANT_ALLOC_REQUEST_XML_BUF;
    return 0;
}

outcome qlp_open_failed(qn_server_t *s, const call_bounds &bounds, ssize_t code, int extra,
                        const io_result &why)
{
    // A failed TLS set-up or handshake says why in the settings record.
    cert_auth_info *cert = s->transport == QN_SERVER_TRANSPORT_QLPS ? s->cert_info : nullptr;
    if (cert && cert->err_info && *cert->err_info) {
        outcome out{qn_results_new("failed", cert->err_info, QN_API_ERR_QLP_CONNECT),
                    kind_of(why.status)};
        mempool_default_free(cert->err_info);
        cert->err_info = nullptr;
        return out;
    }
    return qlp_failed(bounds, code, extra, why);
}

bool qlp_judge_body(const call_bounds &bounds, const feed_result &f, xml_ctx *ctx, outcome *out)
{
    const long max = bounds.max_reply();
    const qn_kind_t cut = f.why.ok() ? QN_KIND_BAD_REPLY : kind_of(f.why.status);
    bool parsed = true;
    if (!f.fed && f.why.status == io_status::too_large && max > 0) {
        *out = too_large(bounds);
    } else if (bounds.expired()) {
        // Also when the deadline passed while the last bytes were parsed.
        *out = past_deadline(bounds);
    } else if (ctx->no_memory) {
        parsed = false;
    } else if (ctx->parse_error) {
        *out = {qn_parse_error(ctx), cut};
    } else {
        if (__atomic_load_n(&qn_xml_debug, __ATOMIC_RELAXED) > 0)
            fputs("::XML DEBUG END::\n", stderr);
        out->result = qn_take_result(ctx->elemStack, &out->kind);
        if (out->kind == QN_KIND_BAD_REPLY)
            out->kind = cut;
    }
    return parsed;
}

}  // namespace quilan::detail
