// Limits of appliance runs (a deadline for the whole run, a largest reply
// body, both from the module state), the verdict on a fed reply, and what
// a failed run knows beyond its code: the system error when no socket or
// thread could be had, or the size a reply went past.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "appliance/jv_internal.h"
#include "platform/support.h"

namespace {

// The detail of this thread's last single-host command.
thread_local char last_detail[160];
thread_local bool has_last_detail = false;

mempool_t *pool() { return mempool_default(); }

}  // namespace

extern "C" {

const char *jv_api_last_detail(void) { return has_last_detail ? last_detail : nullptr; }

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

void jv_judge_feed(xml_ctx *ctx, bool_t fed, int feed_errno, int64_t deadline, long max_reply)
{
    if (!fed && feed_errno == EFBIG && max_reply > 0) {
        jv_fail_detail(ctx, JV_API_TRANSPORT_ERROR, "reply larger than %ld bytes", max_reply);
        return;
    }
    if (!fed && feed_errno == ETIMEDOUT && jv_deadline_passed(deadline)) {
        ctx->api_error = JV_API_TIMEOUT_ERROR;
        return;
    }
    jv_check_reply_complete(ctx);
}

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
