// Limits of appliance runs (a deadline for the whole run, a largest reply
// body, both from the module state), the verdict on a fed reply, and what
// a failed run knows beyond its code: the system error when no socket or
// thread could be had, or the size a reply went past.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "appliance/jv_internal.h"
#include "elem/kind_of.h"
#include "platform/support.h"

namespace {

// The detail, the kind and the appliance's reason of this thread's last
// single-host command.
thread_local char last_detail[160];
thread_local bool has_last_detail = false;
thread_local qn_kind_t last_kind = QN_KIND_PASSED;
thread_local char last_reason[512];
thread_local bool has_last_reason = false;

// The reason of the reply's first failed record that has one, or null.
const char *failed_record_reason(const xml_ctx *ctx)
{
    if (!ctx)
        return nullptr;
    for (size_t i = 0, n = ctx->results ? ptrarray_size(ctx->results) : 0; i < n; ++i) {
        const auto *rec = static_cast<const xml_results *>(ptrarray_get(ctx->results, i));
        if (rec && rec->status != 0 && rec->reason)
            return rec->reason;
    }
    const xml_results *open = ctx->current;
    return open && open->status != 0 ? open->reason : nullptr;
}

mempool_t *pool() { return mempool_default(); }

}  // namespace

extern "C" {

const char *jv_api_last_detail(void) { return has_last_detail ? last_detail : nullptr; }

qn_kind_t jv_api_last_kind(void) { return last_kind; }

const char *jv_api_last_reason(void) { return has_last_reason ? last_reason : nullptr; }

}  // extern "C"

int64_t jv_run_deadline(void)
{
    const int ms = jv_api.deadline_ms;
    return ms > 0 ? util_microseconds() + int64_t(ms) * 1000 : 0;
}

bool_t jv_deadline_passed(int64_t deadline)
{
    return deadline != 0 && util_microseconds() >= deadline;
}

void jv_fail_detail(xml_ctx *ctx, jv_api_error_t code, const char *fmt, ...)
{
    if (!ctx)
        return;
    ctx->api_error = code;
    va_list ap;
    va_start(ap, fmt);
    char *text = strbuf_vsprintf(fmt, ap);
    va_end(ap);
    // Without memory for the text the code still tells the failure.
    mempool_free(pool(), ctx->parse_error);
    ctx->parse_error = text;
}

void jv_fail_no_socket(xml_ctx *ctx, const char *host, int err)
{
    jv_fail_detail(ctx, JV_API_TRANSPORT_ERROR, "no socket: %s", std::strerror(err));
    if (ctx)
        ctx->run_kind = QN_KIND_CONNECT;
    log_message(LOG_PRIO_ERR, "%s: no socket: %s", host ? host : "", std::strerror(err));
}

bool_t jv_no_socket_error(int negated_errno)
{
    switch (-negated_errno) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return 1;
        default: return 0;
    }
}

void jv_check_reply_complete(xml_ctx *ctx)
{
    if (!ctx || ctx->api_error != JV_API_SUCCESS || !ctx->parse_error)
        return;
    ctx->api_error = ctx->no_memory ? JV_API_ERROR : JV_API_PARSE_ERROR;
}

namespace quilan::detail {

void jv_fail(xml_ctx *ctx, jv_api_error_t code, qn_kind_t kind)
{
    ctx->api_error = code;
    ctx->run_kind = kind;
}

void jv_judge_feed(xml_ctx *ctx, const feed_result &f, int64_t deadline, long max_reply)
{
    if (!f.fed && f.why.status == io_status::too_large && max_reply > 0) {
        jv_fail_detail(ctx, JV_API_TRANSPORT_ERROR, "reply larger than %ld bytes", max_reply);
        ctx->run_kind = QN_KIND_TOO_LARGE;
        return;
    }
    // Also when the deadline passed while the last bytes were parsed.
    if ((f.fed || f.why.status == io_status::timed_out) && jv_deadline_passed(deadline)) {
        jv_fail(ctx, JV_API_TIMEOUT_ERROR, QN_KIND_TIMED_OUT);
        return;
    }
    jv_check_reply_complete(ctx);
    // A reply that does not parse, or lacks its records, was cut short
    // when the reading ended early.
    const qn_kind_t cut = f.why.ok() ? QN_KIND_BAD_REPLY : kind_of(f.why.status);
    if (ctx->no_memory)
        ctx->run_kind = QN_KIND_NO_MEMORY;
    else if (ctx->api_error == JV_API_SUCCESS)
        ctx->run_kind = f.why.ok() ? QN_KIND_PASSED : cut;
    else
        ctx->run_kind = cut;
}

qn_kind_t jv_command_kind(const xml_ctx *ctx, const xml_results *rec, jv_api_error_t rc)
{
    if (!ctx)
        return QN_KIND_NO_MEMORY;
    if (ctx->api_error != JV_API_SUCCESS)
        return static_cast<qn_kind_t>(ctx->run_kind);
    if (!rec)
        return ctx->run_kind != QN_KIND_PASSED ? static_cast<qn_kind_t>(ctx->run_kind)
                                               : QN_KIND_BAD_REPLY;
    if (rec->status != 0)
        return QN_KIND_API;
    switch (rc) {
        case JV_API_SUCCESS: return QN_KIND_PASSED;
        case JV_API_PARSE_ERROR: return QN_KIND_BAD_REPLY;
        default: return QN_KIND_NO_MEMORY;
    }
}

void jv_note_kind(qn_kind_t kind)
{
    last_kind = kind;
    has_last_reason = false;
}

void jv_note_outcome(const xml_ctx *ctx, qn_kind_t kind)
{
    jv_note_kind(kind);
    const char *reason = kind == QN_KIND_API ? failed_record_reason(ctx) : nullptr;
    has_last_reason = reason != nullptr;
    if (reason) {
        std::strncpy(last_reason, reason, sizeof last_reason - 1);
        last_reason[sizeof last_reason - 1] = '\0';
    }
}

}  // namespace quilan::detail

const char *jv_failure_detail(const xml_ctx *ctx)
{
    return ctx && ctx->api_error == JV_API_TRANSPORT_ERROR ? ctx->parse_error : nullptr;
}

void jv_note_detail(const xml_ctx *ctx)
{
    const char *detail = jv_failure_detail(ctx);
    has_last_detail = detail != nullptr;
    if (detail) {
        std::strncpy(last_detail, detail, sizeof last_detail - 1);
        last_detail[sizeof last_detail - 1] = '\0';
    }
}
