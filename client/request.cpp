// The request document (declaration, document type line, root "quilan"
// with the client's attributes, the caller's API elements) and the invoke
// dispatch that picks the invocation path by the handle's style.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/client_internal.h"
#include "client/transport.h"
#include "platform/support.h"
#include "platform/text.h"
#include "quilan/results.h"

namespace {

constexpr char kDocFormat[] =
    "<?xml version='1.0' encoding='utf-8' ?>\n<!DOCTYPE quilan SYSTEM '%s'>\n%s";
constexpr char kRootName[] = "quilan";
constexpr char kTolvaLanguage[] = "C";
constexpr size_t kPrefixSize = 32;
constexpr size_t kDocSlack = 256;

// Indexed by qn_server_type_t.
constexpr const char *kSystemIds[] = {
    "file:/etc/quilan_dorvan.dtd",  // DORVAN
    "file:/etc/quilan.dtd",         // JORVELLE
    "file:/etc/quilan_pellix.dtd",  // PELLIX
    "file:/etc/quilan_truvo.dtd",   // TRUVO
    "file:/etc/quilan_skenda.dtd",  // SKENDA
    "file:/etc/quilan_truvo.dtd",   // KARVA
};

const char *system_id(qn_server_type_t type)
{
    auto t = static_cast<unsigned>(type);
    if (t >= sizeof kSystemIds / sizeof kSystemIds[0])
        return kSystemIds[QN_SERVER_TYPE_DORVAN];
    return kSystemIds[t];
}

// The writer puts attribute values out as stored, so a setting is escaped
// here: a quote or "<" in it can neither end the value nor add attributes,
// and a reader gets the original text back.
bool set_escaped(qn_elem_t *root, const char *name, const char *value)
{
    char *esc = enc_xml_escape(value);
    if (!esc)
        return false;
    bool ok = qn_attr_set(root, name, esc) != 0;
    std::free(esc);
    return ok;
}

// An optional setting: absent when not set.
bool set_optional(qn_elem_t *root, const char *name, const char *value)
{
    return !value || set_escaped(root, name, value);
}

bool set_client_attributes(qn_server_t *s, qn_elem_t *root, qn_request_column_t column)
{
    char version[32];
    std::snprintf(version, sizeof version, "%d.%d", s->major, s->minor);
    if (!qn_attr_set(root, "xmlns", QN_API_NAMESPACE_URI) || !qn_attr_set(root, "version", version))
        return false;
    if (column == QN_REQUEST_HTTP) {
        if (!set_optional(root, "kelmar", s->kelmar) ||
            !set_optional(root, "originator_id", s->originator_id) ||
            !set_optional(root, "target-cluster-uuid", s->target_cluster_uuid) ||
            !set_optional(root, "target-pelorin-name", s->target_pelorin_name) ||
            !qn_attr_set(root, "tolva_version", TOLVA_VERSION) ||
            !set_optional(root, "tolva_platform", qn_client_platform()) ||
            !qn_attr_set(root, "tolva_language", kTolvaLanguage) ||
            !set_optional(root, "tolva_app", qn_server_get_application_name()))
            return false;
    }
    return set_optional(root, "app-name", s->caller_app_name) &&
           set_optional(root, "api-intent", s->caller_intent);
}

}  // namespace

extern "C" {

bool_t qn_server_header_texts_safe(const qn_server_t *s)
{
    using quilan::detail::text_has_crlf;
    return !text_has_crlf(s->username) && !text_has_crlf(s->password) && !text_has_crlf(s->host);
}

int qn_request_build(qn_server_t *s, qn_elem_t *i, qn_request_column_t column, qn_request_t *req)
{
    req->request = i;
    req->wrapper = nullptr;
    req->doc = nullptr;
    req->doc_len = 0;
    req->doc_cap = 0;

    char prefix[kPrefixSize] = "";
    if (s->ns[0])
        std::snprintf(prefix, sizeof prefix, "%s:", s->ns);

    qn_elem_t *root = i;
    if (std::strcmp(qn_elem_get_name(i), kRootName) != 0) {
        req->wrapper = qn_elem_new(kRootName);
        if (!req->wrapper)
            return -1;
        qn_child_add(req->wrapper, i);
        root = req->wrapper;
    }
    if (!set_client_attributes(s, root, column))
        return -1;

    char *body = qn_elem_encode(root, -1, prefix);
    if (!body)
        return -1;
    size_t cap = std::strlen(body) + kDocSlack;
    req->doc = static_cast<char *>(mempool_alloc(mempool_default(), cap));
    if (!req->doc) {
        qn_free(body);
        return -2;
    }
    req->doc_cap = cap;
    int n = std::snprintf(req->doc, cap, kDocFormat, system_id(s->servertype), body);
    qn_free(body);
    req->doc_len = n < 0 ? 0 : static_cast<size_t>(n);
    return 0;
}

void qn_request_finish(qn_request_t *req)
{
    if (req->wrapper) {
        qn_child_detach(req->wrapper, req->request);
        qn_elem_free(req->wrapper);
        req->wrapper = nullptr;
    }
    mempool_free(mempool_default(), req->doc);
    req->doc = nullptr;
    req->doc_len = 0;
    req->doc_cap = 0;
}

qn_elem_t *qn_server_invoke_elem(qn_server_t *s, qn_elem_t *i)
{
    if (!s || !i) {
        if (s)
            s->last_kind = QN_KIND_INVALID;
        errno = EINVAL;
        return nullptr;
    }
    qn_elem_t *result;
    switch (s->style) {
        case QN_STYLE_LOGIN_PASSWORD:
        case QN_STYLE_HOSTSEQUIV:
        case QN_STYLE_CERTIFICATE: result = qn_server_invoke_elem_http(s, i); break;
        case QN_STYLE_QLP: result = qn_server_invoke_elem_qlp(s, i); break;
        case QN_STYLE_RPC:
            s->last_kind = QN_KIND_INVALID;
            return qn_results_new("failed", "No RPC support on UNIX", QN_API_ERR_TRANSPORT);
        default:
            s->last_kind = QN_KIND_INVALID;
            return qn_results_new("failed", "Unrecognized server authentication style",
                                  QN_API_ERR_AUTH);
    }
    // The paths answer every outcome with a result; keep that promise even
    // if one of them could not make one (for want of memory).
    if (!result) {
        s->last_kind = QN_KIND_NO_MEMORY;
        result = qn_results_new("failed", nullptr, QN_API_ERR_GENERAL);
    }
    return result;
}

qn_elem_t *qn_server_invoke_va(qn_server_t *s, const char *api, va_list ap)
{
    if (!s || !api) {
        if (s)
            s->last_kind = QN_KIND_INVALID;
        errno = EINVAL;
        return nullptr;
    }
    qn_elem_t *e = qn_elem_new(api);
    if (!e) {
        s->last_kind = QN_KIND_NO_MEMORY;
        return nullptr;
    }
    for (;;) {
        const char *name = va_arg(ap, const char *);
        if (!name)
            break;
        const char *value = va_arg(ap, const char *);
        if (!value)
            break;
        // A call missing one of its inputs could do something else than
        // asked: without memory for an input, nothing is sent.
        if (!qn_child_add_string(e, name, value)) {
            qn_elem_free(e);
            s->last_kind = QN_KIND_NO_MEMORY;
            errno = ENOMEM;
            return nullptr;
        }
    }
    qn_elem_t *result = qn_server_invoke_elem(s, e);
    qn_elem_free(e);
    return result;
}

qn_elem_t *qn_server_invoke(qn_server_t *s, const char *api, ...)
{
    va_list ap;
    va_start(ap, api);
    qn_elem_t *result = qn_server_invoke_va(s, api, ap);
    va_end(ap);
    return result;
}

}  // extern "C"
