// Request dispatch: request text in, reply document out.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "elem/writer_internal.h"
#include "platform/growbuf.h"
#include "platform/support.h"
#include "platform/text.h"
#include "quilan/reply.h"
#include "quilan/results.h"
#include "quilan/xmlreader.h"
#include "reply/reply_internal.h"
#include "server/vorn_internal.h"

namespace {

mempool_t *pool() { return mempool_default(); }

constexpr size_t kReasonSize = 256;       // capability checker's buffer
constexpr size_t kVersionTextSize = 200;  // version message: 199 characters
constexpr size_t kApiTextSize = 128;      // unknown-API message: 127 characters

// The first room of the reply: most replies of one call fit, and a block of
// this size still comes from the allocator's per-thread cache.
constexpr size_t kReplyStart = 1000;

// Appends n bytes to the reply; false when it cannot grow.
bool reply_put(qn_buff_t &b, const char *bytes, size_t n)
{
    quilan::detail::growbuf_lease reply(&b.text, &b.length, &b.capacity, kReplyStart);
    return reply->append(bytes, n) == quilan::detail::grow::ok;
}

bool reply_put(qn_buff_t &b, const char *text) { return reply_put(b, text, std::strlen(text)); }

// The decimal form of v, as printf's %d writes it.
bool reply_put_int(qn_buff_t &b, int v)
{
    char digits[16];
    char *end = digits + sizeof digits;
    char *p = end;
    unsigned int u = v < 0 ? 0u - static_cast<unsigned int>(v) : static_cast<unsigned int>(v);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0)
        *--p = '-';
    return reply_put(b, p, static_cast<size_t>(end - p));
}

// The document head up to the root's start tag, as the format
// "<?xml ...>\n<!DOCTYPE quilan SYSTEM '%s'>\n<quilan version='%d.%d' xmlns='%s'>\n"
// writes it.
void reply_head(qn_buff_t &b, const vorn_server_t *s)
{
    const char *dtd = s->dtd_uri ? s->dtd_uri : "(null)";
    // Stops at the first piece that finds no memory.
    (void)(reply_put(b, "<?xml version='1.0' encoding='UTF-8' ?>\n<!DOCTYPE quilan SYSTEM '") &&
           reply_put(b, dtd) && reply_put(b, "'>\n<quilan version='") &&
           reply_put_int(b, s->major) && reply_put(b, ".", 1) && reply_put_int(b, s->minor) &&
           reply_put(b, "' xmlns='") && reply_put(b, QN_API_NAMESPACE_URI) && reply_put(b, "'>\n"));
}

bool debug_on() { return __atomic_load_n(&qn_xml_debug, __ATOMIC_RELAXED) != 0; }

// Writes the result into the reply, logs it and releases it.
void finish(vorn_t *ctx, qn_elem_t *result)
{
    if (!result)
        return;
    qn_vorn_encode_output(ctx, result);
    qn_vorn_log_result(ctx, result);
    qn_elem_free(result);
}

void finish_failed(vorn_t *ctx, const char *reason, int eno)
{
    finish(ctx, qn_results_new("failed", reason, eno));
}

// One decimal integer: leading white space and a sign allowed, at least one
// digit. Values beyond the int range are clamped.
bool read_int(const char *&p, int &out)
{
    p = quilan::detail::text_skip_space(p);
    bool neg = false;
    if (*p == '+' || *p == '-')
        neg = (*p++ == '-');
    if (!quilan::detail::text_is_digit(*p))
        return false;
    long long v = 0;
    while (quilan::detail::text_is_digit(*p)) {
        if (v <= INT_MAX)
            v = v * 10 + (*p - '0');
        ++p;
    }
    if (neg)
        v = -v;
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    out = static_cast<int>(v);
    return true;
}

// "major.minor" from the start of the text; anything after it is ignored.
bool parse_version(const char *text, int &major, int &minor)
{
    const char *p = text;
    if (!read_int(p, major))
        return false;
    if (*p++ != '.')
        return false;
    return read_int(p, minor);
}

// A refusal of the capability checker. Its number is written as the
// unsigned decimal it is, also above the int range.
qn_elem_t *refusal(const char *reason, uint32_t number)
{
    qn_elem_t *r = qn_results_new("failed", reason, number <= INT_MAX ? int(number) : -1);
    if (r && number > INT_MAX) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%u", number);
        qn_attr_set(r, "errno", digits);
    }
    return r;
}

// Runs one API call; false when the request stops here.
bool run_call(vorn_t *ctx, qn_elem_t *call)
{
    vorn_server_t *s = ctx->server;
    const char *name = qn_elem_get_name(call);
    if (!qn_vorn_find_api(ctx, name)) {
        char text[kApiTextSize];
        int n = std::snprintf(text, sizeof text, "Unable to find API: %s", name);
        if (n >= static_cast<int>(sizeof text))
            text[qn_vorn_utf8_cut(text, sizeof text - 1)] = '\0';
        finish_failed(ctx, text, QN_API_ERR_GENERAL);
        return false;
    }
    if (debug_on())
        std::printf("vorn dispatcher api: %s\n", name);

    qn_elem_t *result = qn_results_new("passed", nullptr, -1);
    if (!result)
        return false;

    char reason[kReasonSize] = {0};
    uint32_t refused = s->cap_checker(ctx->api->apiname, ctx->username, s->data, reason);
    reason[kReasonSize - 1] = '\0';
    if (refused != 0) {
        qn_elem_free(result);
        finish(ctx, refusal(reason, refused));
        return false;
    }

    if (!vorn_check_inputs(ctx, call, result)) {
        finish(ctx, result);
        return false;
    }

    if (s->dispatcher)
        s->dispatcher(ctx, call, result);
    else if (ctx->api->func)
        ctx->api->func(ctx, call, result);

    if (!qn_elem_valid_utf8(ctx, result)) {
        switch (s->utf8_mode) {
            case V_UTF8_SUBSTITUTE_ERRORS: qn_elem_substitute_utf8(result); break;
            case V_UTF8_FAIL_ON_ERRORS:
                qn_elem_free(result);
                finish_failed(ctx, "Internal Error", QN_API_ERR_INTERNAL);
                return false;
            default: break;
        }
    }

    if (qn_results_status(result) && qn_vorn_schema_validator(s) &&
        !vorn_check_outputs(ctx, result)) {
        finish(ctx, result);
        return false;
    }
    finish(ctx, result);
    return true;
}

}  // namespace

extern "C" {

void qn_vorn_encode_output(vorn_t *ctx, qn_elem_t *result)
{
    // Straight into the reply text: the bytes of the callback writer in
    // its compact layout, without a callback per piece.
    qn_buff_t &b = ctx->buff;
    quilan::detail::append_compact(&b.text, &b.length, &b.capacity, result);
}

void qn_vorn_log(vorn_t *ctx, uint32_t flag, const char *message)
{
    if (!ctx || !ctx->server || !message)
        return;
    vorn_server_t *s = ctx->server;
    if (s->logger && (s->logger_flags & flag))
        s->logger(ctx, flag, message);
}

void qn_vorn_log_trim(vorn_t *ctx, uint32_t flag, const char *message)
{
    if (!ctx || !ctx->server || !ctx->server->logger || !message)
        return;
    const char *start = nullptr;
    if (flag == VORN_LOG_REQUEST)
        start = std::strstr(message, "<quilan");
    else if (flag == VORN_LOG_REPLY)
        start = std::strstr(message, "<results");
    qn_vorn_log(ctx, flag, start ? start : message);
}

void qn_vorn_log_result(vorn_t *ctx, qn_elem_t *result)
{
    if (!ctx || !ctx->server || !ctx->server->logger)
        return;
    const char *reason = qn_results_reason(result);
    if (reason)
        qn_vorn_log(ctx, VORN_LOG_FAILURE, reason);
    else
        qn_vorn_log_trim(ctx, VORN_LOG_REPLY, ctx->buff.text);
}

void qn_vorn_dispatch_and_log(vorn_t *ctx, qn_elem_t *root)
{
    vorn_server_t *s = ctx->server;
    if (debug_on()) {
        std::fputs("vorn dispatcher input:\n", stdout);
        qn_elem_printf_stdout(root);
    }
    if (std::strcmp(qn_elem_get_name(root), "quilan") != 0) {
        finish_failed(ctx, "No quilan element in API request", QN_API_ERR_GENERAL);
        return;
    }

    const char *env = std::getenv("SCHEMA_VALIDATOR");
    if (env && (std::strcmp(env, "on") == 0 || std::strcmp(env, "ON") == 0))
        qn_vorn_schema_validator_on(s);

    int major = 1, minor = 0;
    const char *version = qn_attr_get(root, "version");
    if (version && !parse_version(version, major, minor)) {
        finish_failed(ctx, "invalid version format", QN_API_ERR_VERSION);
        return;
    }
    if (major > s->major || (major == s->major && minor > s->minor)) {
        char text[kVersionTextSize];
        std::snprintf(text, sizeof text,
                      "Version %d.%d was requested, but only %d.%d is supported.", major, minor,
                      s->major, s->minor);
        finish_failed(ctx, text, QN_API_ERR_VERSION);
        return;
    }

    quilan::detail::text_replace(&ctx->app_name, qn_attr_get(root, "app-name"));
    quilan::detail::text_replace(&ctx->api_intent, qn_attr_get(root, "api-intent"));

    for (qn_elem_t *call = root->children; call; call = call->next)
        if (!run_call(ctx, call))
            return;
}

char *qn_vorn_handler(vorn_t *ctx, const char *xml)
{
    vorn_server_t *s = ctx->server;
    if (ctx->buff.text)
        mempool_free(pool(), ctx->buff.text);
    ctx->buff = qn_buff_t{nullptr, 0, 0};

    reply_head(ctx->buff, s);

    if (!xml)
        xml = "";
    qn_xml_ctx_t *reader = qn_xml_create();
    if (!reader) {
        finish_failed(ctx, "Unable to allocate memory for XML parser context", QN_API_ERR_GENERAL);
    } else {
        // Pushed from the caller's text, in the string reader's blocks.
        quilan::detail::read_text(reader, xml, std::strlen(xml));
        qn_elem_t *root = reader->elemStack ? reader->elemStack[0].elem : nullptr;
        if (reader->parse_error) {
            // The parser's message may quote broken input bytes; the reply
            // document must stay UTF-8.
            qn_substitute_utf8(&reader->parse_error);
            finish_failed(ctx, reader->parse_error, QN_API_ERR_GENERAL);
        } else if (!root) {
            finish_failed(ctx, "No elements in API request", QN_API_ERR_GENERAL);
        } else {
            qn_vorn_log_trim(ctx, VORN_LOG_REQUEST, xml);
            qn_vorn_dispatch_and_log(ctx, root);
        }
    }
    if (reader)
        qn_xml_release(reader);

    reply_put(ctx->buff, "</quilan>");
    char *reply = ctx->buff.text;
    ctx->buff = qn_buff_t{nullptr, 0, 0};
    return reply;
}

char *vorn_execute(vorn_server_t *server, const char *username, const char *xml,
                   const char *remote_address)
{
    vorn_t *ctx = qn_apicontext_new(server, username);
    if (!ctx)
        return nullptr;
    ctx->remote_address = remote_address;
    char *reply = qn_vorn_handler(ctx, xml);
    qn_apicontext_free(ctx);
    return reply;
}

}  // extern "C"
