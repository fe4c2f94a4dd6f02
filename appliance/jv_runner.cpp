// Single-host request runner of the appliance admin client: result-code
// messages, the request document, the single-host run, the hand-written
// request of multi-host runs and the reply readers.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "appliance/jv_internal.h"
#include "elem/kind_of.h"
#include "http/http_internal.h"
#include "http/owned_auth.h"
#include "http/request_progress.h"
#include "platform/ssock_connect.h"
#include "platform/support.h"
#include "reply/bounded_feed.h"

using namespace quilan::detail;

namespace {

constexpr char servlet[] = "/servlets/quilan.servlets.admin.XMLrequest";
// Filled by post with the path, the base64 login, the byte length of the body and the body, in
// that order. The length has to match the body exactly, since the receiver reads the body by it.
constexpr char http_template[] =
    "POST %s HTTP/1.0\r\nAuthorization: Basic %s\r\nContent-Length: %d\r\n\r\n%s";
constexpr char url_format[] = "http://%s:%d/servlets/quilan.servlets.admin.XMLrequest";
// An IPv6 literal stands in brackets in a URL (and so in the Host header).
constexpr char url_format_ipv6[] = "http://[%s]:%d/servlets/quilan.servlets.admin.XMLrequest";

constexpr char document_header[] = "<?xml version='1.0' encoding='utf-8' ?>\n"
                                   "<!DOCTYPE quilan SYSTEM 'file:/etc/quilan.dtd'>\n"
                                   "<quilan version='1.0' xmlns='" JV_API_NAMESPACE_URI "'>";
constexpr char document_trailer[] = "</quilan>";

struct error_message {
    jv_api_error_t code;
    const char *text;
};

// Looked up by code, so the order of rows is free. JV_API_ERROR has no row and falls through to
// unknown_error.
constexpr error_message error_messages[] = {
    {JV_API_SUCCESS, "No error"},
    {JV_API_TRANSPORT_ERROR, "Cannot establish connection to Jorvelle"},
    {JV_API_PARSE_ERROR, "Cannot parse xml result from Jorvelle"},
    {JV_API_AUTH_ERROR, "Invalid Jorvelle user name and/or password"},
    {JV_API_VERSION_ERROR, "Incompatible Jorvelle version found"},
    {JV_API_TIMEOUT_ERROR, "Results not available"},
};
constexpr char unknown_error[] = "Unknown error";

mempool_t *pool() { return mempool_default(); }

}  // namespace

extern "C" {

// Returns constant text that the caller must not free, and never null.
const char *jv_api_error_msg(jv_api_error_t api_error)
{
    for (const auto &m : error_messages)
        if (m.code == api_error)
            return m.text;
    return unknown_error;
}

}  // extern "C"

// cmd goes into the document unchanged, so values inside it must already have gone through
// jv_escape. A null cmd gives a document with an empty body.
char *jv_request_document(const char *cmd)
{
    return strbuf_sprintf("%s %s %s", document_header, cmd ? cmd : "", document_trailer);
}

char *jv_escape(const char *s) { return s ? enc_xml_escape(s) : nullptr; }

namespace {

// Opens the connection of a single-host run, which ends by the run's
// deadline (*why: why it failed). Over TLS the appliance must prove who it
// is before the credentials go out.
int jv_open(jv_api_transport_t transport, const char *host, int port, const char *url,
            int64_t deadline, ssock_t **sock, io_result *why)
{
    open_options o;
    o.deadline_us = deadline;
    if (transport != JV_API_TRANSPORT_HTTPS) {
        // The plain opener of old: no time-out, the widest protocol range.
        o.conn_type = jv_api_transport_map[JV_API_TRANSPORT_HTTP];
        o.use_sslv3 = 1;
        return http_open_host(host, static_cast<uint16_t>(port), sock, o, why);
    }
    cert_auth_info cert;
    jv_tls_checks(&cert, host);
    owned_auth url_auth;
    o.conn_type = jv_api_transport_map[JV_API_TRANSPORT_HTTPS];
    o.cert = &cert;
    const int rc = http_open_url(url, sock, &url_auth.auth, o, why);
    jv_tls_done(&cert);
    return rc;
}

}  // namespace

xml_ctx *xml_run(const char *host, int port, const AuthInfo *auth, const char *cmd)
{
    xml_ctx *ctx = xml_create();
    if (!ctx)
        return nullptr;

    scope_guard note_detail([ctx] { jv_note_detail(ctx); });

    const jv_api_transport_t transport = jv_api.transport;
    const long max_reply = jv_api.max_reply;
    const int64_t deadline = jv_run_deadline();

    pool_text url(strbuf_sprintf(is_ipv6_literal(host) ? url_format_ipv6 : url_format,
                                 host ? host : "", port));
    ssock_t *opened = nullptr;
    io_result why{host ? io_status::no_memory : io_status::invalid, EINVAL};
    const int rc =
        host && url ? jv_open(transport, host, port, url.get(), deadline, &opened, &why) : -EINVAL;
    if (rc != 0 || !opened) {
        if (jv_deadline_passed(deadline))
            jv_fail(ctx, JV_API_TIMEOUT_ERROR, QN_KIND_TIMED_OUT);
        else if (jv_no_socket_error(rc))
            jv_fail_no_socket(ctx, host, -rc);
        else
            jv_fail(ctx, JV_API_TRANSPORT_ERROR, kind_of(why.status));
        return ctx;
    }
    scope_guard close_sock([opened] { http_close(opened); });

    pool_text doc(jv_request_document(cmd));
    strtab_t *head = nullptr;
    int status = QN_HTTP_ERR_NO_MEMORY;
    request_progress progress;
    progress.why = {io_status::no_memory, ENOMEM};
    if (doc)
        status = http_post_tracked(opened, url.get(), auth, doc.get(), std::strlen(doc.get()),
                                   &head, &progress);
    strtab_ptr headers(head);
    if (status != QN_HTTP_STATUS_OK) {
        // A whole head with another status is no answer to the command.
        const bool refused =
            status == QN_HTTP_STATUS_UNAUTHORIZED || status == QN_HTTP_STATUS_PROXY_AUTH_REQUIRED;
        const qn_kind_t kind = refused             ? QN_KIND_AUTH
                               : progress.why.ok() ? QN_KIND_BAD_REPLY
                                                   : kind_of(progress.why.status);
        if (status == QN_HTTP_STATUS_UNAUTHORIZED)
            jv_fail(ctx, JV_API_AUTH_ERROR, kind);
        else if (jv_deadline_passed(deadline))
            jv_fail(ctx, JV_API_TIMEOUT_ERROR, QN_KIND_TIMED_OUT);
        else
            jv_fail(ctx, JV_API_TRANSPORT_ERROR, kind);
        return ctx;
    }

    const long len = progress.framing.length;
    // Only the run's own bounds are judged from the feeder's result;
    // otherwise api_error carries the parser's view.
    jv_judge_feed(ctx, xml_parse_bounded(opened, ctx, len, max_reply), deadline, max_reply);
    return ctx;
}

namespace quilan::detail {

int request_text(const AuthInfo *auth, const char *cmd, char **text, size_t *len,
                 size_t *secret_len, io_result *why)
{
    *text = nullptr;
    *why = {io_status::no_memory, ENOMEM};
    pool_text doc(jv_request_document(cmd));
    const char *user = auth && auth->username ? auth->username : "";
    const char *pass = auth && auth->password ? auth->password : "";
    secret_text login(strbuf_sprintf("%s:%s", user, pass));
    if (!doc || !login)
        return -1;
    secret_text encoded(
        enc_base64(reinterpret_cast<const unsigned char *>(login.get()), std::strlen(login.get())));
    if (!encoded)
        return -1;
    char *request = strbuf_sprintf(http_template, servlet, encoded.get(),
                                   static_cast<int>(std::strlen(doc.get())), doc.get());
    if (!request)
        return -1;
    *text = request;
    *len = std::strlen(request);
    *secret_len = *len;
    *why = {};
    return 0;
}

int post_request(ssock_t *sock, const AuthInfo *auth, const char *cmd, io_result *why)
{
    char *text = nullptr;
    size_t n = 0, secret = 0;
    if (request_text(auth, cmd, &text, &n, &secret, why) != 0)
        return -1;
    secret_text request(text);
    size_t written = 0;
    *why = ssock_send(sock, request.get(), n, &written);
    // A short write leaves the appliance with half a request: a failure.
    if (!why->ok() || written != n)
        return -1;
    return static_cast<int>(written);
}

}  // namespace quilan::detail

int post(ssock_t *sock, const AuthInfo *auth, const char *cmd)
{
    io_result why;
    return post_request(sock, auth, cmd, &why);
}

// The result points into the tree of ctx: do not free it or use it after ctx is released. Null can
// mean a missing element or one without contents.
const char *jv_api_find_child(xml_ctx *ctx, const char *name)
{
    if (!ctx || !name || !ctx->elemStack)
        return nullptr;
    const qn_elem_t *root = ctx->elemStack[0].elem;
    if (!root || !root->name || std::strcmp(root->name, "quilan") != 0)
        return nullptr;
    // Only the first child of the root is considered, so results must come before any sibling.
    const qn_elem_t *results = root->children;
    if (!results || !results->name || std::strcmp(results->name, "results") != 0)
        return nullptr;
    for (const qn_elem_t *c = results->children; c; c = c->next)
        if (c->name && std::strcmp(c->name, name) == 0)
            return c->contents;
    return nullptr;
}

// Picks the most specific text there is: the detail element, then the record's reason, then the
// general message. *errors is left untouched when the record passed, and otherwise gets a pool
// copy for the caller to free.
void set_error_msg(xml_ctx *ctx, xml_results *results, char **errors)
{
    if (!results || results->status == 0 || !errors)
        return;
    const char *text = jv_api_find_child(ctx, "detail");
    if (!text)
        text = results->reason;
    if (!text)
        text = jv_api_error_msg(JV_API_ERROR);
    *errors = mempool_strdup(pool(), text);
}
