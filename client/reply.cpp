// Reduction of a parsed reply to the caller's result, parse failures as
// results, and the texts and error numbers of transport codes.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/client_internal.h"
#include "platform/support.h"
#include "quilan/results.h"

namespace {

// Turns what came back from a call into the result element the caller gets, and transport codes
// into text or API error numbers. qn_vorn_get_result takes the root out of the parser's stack and
// hands out either its results child or the whole root; qn_parse_error builds a failed result from
// the parser's message instead. The code table feeds reason_of, where qn_error_string finds its
// wording, while qn_transport_errcode_to_api_errcode sorts codes with a switch of its own.
struct code_text {
    long code;
    const char *text;
};

// HTTP statuses other than 500 (whose text depends on errno) and the
// session-protocol codes.
constexpr code_text kReasons[] = {
    {204, "No content"},
    {301, "Moved permanently"},
    {400, "Bad request"},
    {401, "Authorization failed"},
    {402, "Payment required"},
    {403, "Forbidden"},
    {404, "URL not found"},
    {405, "Method not allowed"},
    {406, "Not acceptable"},
    {407, "Proxy authentication required"},
    {408, "Request timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length required"},
    {412, "Precondition failed"},
    {413, "Request entity too large"},
    {414, "Request-URI too long"},
    {415, "Unsupported media type"},
    {501, "Not implemented"},
    {502, "Bad Gateway"},
    {503, "Service unavailable"},
    {504, "Gateway timeout"},
    {505, "HTTP version not supported"},
    {QN_QLP_ERR_CANT_ALLOC_REPLY_DEBUG_BUF,
     "Call succeeded, but can't allocate debugging parsing bypass buffer"},
    {QN_QLP_ERR_CANT_ALLOC_REPLY_XML_BUF, "Call succeeded, but can't allocate reply XML buffer"},
    {QN_QLP_ERR_CANT_ALLOC_REQUEST_XML_BUF, "Can't allocate request XML buffer"},
    {QN_QLP_ERR_CANT_CONNECT, "Can't connect to host"},
    {QN_QLP_ERR_CANT_CONNECT_USING_HOSTEQUIV,
     "Can't connect using 'hostequiv' (no permission, must be root)"},
    {QN_QLP_ERR_CANT_DECODE_REPLY_CONTENT_LENGTH_LINE,
     "Can't decode the embedded 'Content-length' value from the reply"},
    {QN_QLP_ERR_CANT_DECODE_REPLY_STATUS_LINE,
     "Can't decode the embedded status/outcome value from the reply"},
    {QN_QLP_ERR_CANT_ENCODE_REQUEST, "Can't encode request"},
    {QN_QLP_ERR_CANT_READ_REPLY_LINE_1, "Can't read reply header (line 1)"},
    {QN_QLP_ERR_CANT_READ_REPLY_LINE_2, "Can't read reply header (line 2)"},
    {QN_QLP_ERR_CANT_READ_REPLY_LINE_3, "Can't read reply header (line 3)"},
    {QN_QLP_ERR_CANT_WRITE_REQUEST_HEADERS, "Can't write request headers"},
    {QN_QLP_ERR_CANT_WRITE_REQUEST_PAYLOAD, "Can't write request payload"},
    {QN_QLP_ERR_DEBUG_BYPASSED_REPLY_XML_PARSING,
     "Call succeeded, but reply was consumed by debugging code"},
    {QN_QLP_ERR_SERVER_DROPPED_CONNECTION,
     "Server unexpectedly dropped the connection for this request"},
};

// Prefix for a transport value outside the four transports.
constexpr char kUnknownTransport[] = "Unknown transport";

const char *reason_of(long code)
{
    for (const auto &r : kReasons)
        if (r.code == code)
            return r.text;
    // Null tells qn_error_string to print the bare number instead of a text.
    return nullptr;
}

qn_elem_t *failed(const char *reason)
{
    return qn_results_new("failed", reason, QN_API_ERR_TRANSPORT);
}

}  // namespace

extern "C" {

const qn_transport_prefix_t qn_transport_prefix_map[4] = {
    {"HTTP POST"},  // QN_SERVER_TRANSPORT_HTTP
    {"HTTP POST"},  // QN_SERVER_TRANSPORT_HTTPS
    {"QLP"},        // QN_SERVER_TRANSPORT_QLP
    {"QLP-S"},      // QN_SERVER_TRANSPORT_QLPS
};

qn_elem_t *qn_vorn_get_result(qn_elem_stack_t *stack)
{
    qn_kind_t kind;
    return qn_take_result(stack, &kind);
}

qn_elem_t *qn_take_result(qn_elem_stack_t *stack, qn_kind_t *kind)
{
    *kind = QN_KIND_BAD_REPLY;
    if (!stack)
        return failed("No elements in response");
    qn_elem_t *root = stack[0].elem;
    qn_elem_t *result;
    if (!root || !root->name || std::strcmp(root->name, "quilan") != 0) {
        result = failed("No quilan element in response");
    } else if (qn_elem_t *res = qn_elem_child(root, "results")) {
        int count = 0;
        bool trace = false;
        bool any_failed = false;
        qn_elem_iter_t it = qn_child_iterator(root);
        while (qn_elem_t *c = qn_iterator_next(&it)) {
            ++count;
            if (c->name && std::strcmp(c->name, "trace-output") == 0)
                trace = true;
            else if (c->name && std::strcmp(c->name, "results") == 0 && !qn_results_status(c))
                any_failed = true;
        }
        *kind = any_failed ? QN_KIND_API : QN_KIND_PASSED;
        if (count <= 1 || (count == 2 && trace)) {
            qn_child_detach(root, res);
            result = res;
        } else {
            // Several API results: the caller walks the root's children.
            result = root;
        }
    } else {
        result = failed("No results element in response");
    }
    if (root && root != result)
        qn_elem_free(root);
    // The parser context must not release what was handed out or freed.
    stack[0].elem = nullptr;
    return result;
}

qn_elem_t *qn_parse_error(xml_ctx *ctx)
{
    const char *why = ctx && ctx->parse_error ? ctx->parse_error : "Unknown";
    char *text = strbuf_sprintf("Parsing error in results: %s", why);
    qn_elem_t *result =
        qn_results_new("failed", text ? text : "Memory allocation failure", QN_API_ERR_GENERAL);
    mempool_free(mempool_default(), text);
    return result;
}

void qn_error_string(ssize_t code, qn_server_transport_t transport_type, int extra_int_value,
                     char *buff, int buffsz)
{
    const int saved_errno = errno;
    qn_error_text(code, transport_type, extra_int_value, saved_errno, buff, buffsz);
    errno = saved_errno;
}

void qn_error_text(ssize_t code, qn_server_transport_t transport_type, int extra_int_value, int err,
                   char *buff, int buffsz)
{
    if (!buff || buffsz <= 0)
        return;
    char status500[256];
    const char *reason;
    if (code == QN_HTTP_ERR_SEND) {
        if (err == ETIMEDOUT)
            reason = "Timed out";
        else {
            std::snprintf(status500, sizeof status500, "Unable to send the API request(err=%d).",
                          err);
            reason = status500;
        }
    } else {
        reason = reason_of(static_cast<long>(code));
    }
    auto t = static_cast<unsigned>(transport_type);
    const char *prefix = t < sizeof qn_transport_prefix_map / sizeof qn_transport_prefix_map[0]
                             ? qn_transport_prefix_map[t].name
                             : kUnknownTransport;
    const auto size = static_cast<size_t>(buffsz);
    if (reason && extra_int_value != 0)
        std::snprintf(buff, size, "%s - %s (%d)", prefix, reason, extra_int_value);
    else if (reason)
        std::snprintf(buff, size, "%s - %s", prefix, reason);
    else
        std::snprintf(buff, size, "%s - failed, status code = %ld", prefix,
                      static_cast<long>(code));
}

int qn_transport_errcode_to_api_errcode(ssize_t code)
{
    switch (code) {
        case QN_HTTP_STATUS_UNAUTHORIZED:
        case QN_HTTP_STATUS_PROXY_AUTH_REQUIRED: return QN_API_ERR_AUTH;
        case QN_QLP_ERR_CANT_ALLOC_REPLY_DEBUG_BUF:
        case QN_QLP_ERR_CANT_ALLOC_REPLY_XML_BUF:
        case QN_QLP_ERR_CANT_ALLOC_REQUEST_XML_BUF: return QN_API_ERR_QLP_NO_MEMORY;
        case QN_QLP_ERR_CANT_CONNECT:
        case QN_QLP_ERR_CANT_CONNECT_USING_HOSTEQUIV: return QN_API_ERR_QLP_CONNECT;
        case QN_QLP_ERR_CANT_READ_REPLY_LINE_1:
        case QN_QLP_ERR_CANT_READ_REPLY_LINE_2:
        case QN_QLP_ERR_CANT_READ_REPLY_LINE_3:
        case QN_QLP_ERR_DEBUG_BYPASSED_REPLY_XML_PARSING: return QN_API_ERR_QLP_REPLY_HEAD;
        default: return QN_API_ERR_TRANSPORT;
    }
}

}  // extern "C"
