// The connection handle: opening and closing, its TLS settings record, its
// cached connection, the URL formats and the client clock.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "client/client_internal.h"
#include "platform/owned.h"
#include "platform/ssock.h"
#include "platform/tls_context.h"
#include "platform/support.h"

namespace {

// Both forms take the host as %s and then the port as %d, the order in which make_url hands them
// to snprintf. A format with other arguments would break that call.
struct url_formats {
    const char *bracketed;
    const char *plain;
};

// Indexed by the numeric value of qn_server_type_t, so the rows must stay in the order of that
// enum; the row labels are not checked by anything.
constexpr url_formats kUrlFormats[] = {
    /* DORVAN */ {"http://[%s]:%d/servlets/quilan.servlets.admin.XMLrequest_dorvan",
                  "http://%s:%d/servlets/quilan.servlets.admin.XMLrequest_dorvan"},
    /* JORVELLE */
    {"http://[%s]:%d/servlets/quilan.servlets.admin.XMLrequest",
     "http://%s:%d/servlets/quilan.servlets.admin.XMLrequest"},
    /* PELLIX */ {"http://[%s]:%d/apis/XMLrequest", "http://%s:%d/apis/XMLrequest"},
    /* TRUVO */ {"http://[%s]:%d/apis/XMLrequest", "http://%s:%d/apis/XMLrequest"},
    /* SKENDA */
    {"http://[%s]:%d/servlets/quilan.servlets.admin.XMLrequest_dorvan",
     "http://%s:%d/servlets/quilan.servlets.admin.XMLrequest_dorvan"},
    /* KARVA */ {"https://[%s]:%d/apis/XMLrequest", "https://%s:%d/apis/XMLrequest"},
};

// Null means the real clock. Relaxed order is enough because the pointer is the only thing passed
// between threads.
std::atomic<quilan::detail::client_clock_fn> test_clock{nullptr};

}  // namespace

namespace quilan::detail {

uint64_t client_now_ms()
{
    // The pointer is loaded once, so a client_set_clock(nullptr) on another thread between the
    // test and the call cannot lead to a call through null.
    if (client_clock_fn fn = test_clock.load(std::memory_order_relaxed))
        return fn();
    // The division rounds down: 1999 microseconds give 1 ms.
    return static_cast<uint64_t>(util_microseconds()) / 1000u;
}

void client_set_clock(client_clock_fn fn) { test_clock.store(fn, std::memory_order_relaxed); }

}  // namespace quilan::detail

extern "C" {

const char *qn_server_urlformat(qn_server_type_t type, bool_t bracketed)
{
    // The unsigned cast turns a negative type into a huge value, so the single comparison below
    // rejects both ends of the range. On the null that follows, make_url keeps the format the
    // handle already has.
    auto t = static_cast<unsigned>(type);
    if (t >= sizeof kUrlFormats / sizeof kUrlFormats[0])
        return nullptr;
    return bracketed ? kUrlFormats[t].bracketed : kUrlFormats[t].plain;
}

int qn_server_init_cert_info(qn_server_t *s)
{
    // Zero-filled, so a field that is never set is null when qn_server_free_cert_info hands it
    // back.
    auto *ci =
        static_cast<cert_auth_info *>(mempool_zalloc(mempool_default(), sizeof(cert_auth_info)));
    if (!ci) {
        s->cert_info = nullptr;
        errno = ENOMEM;
        return 0;
    }
    // Borrowed, not copied: qn_server_free_cert_info leaves it alone, and the handle must outlive
    // the record.
    ci->host = s->host;
    s->cert_info = ci;
    return 1;
}

void qn_server_free_cert_info(qn_server_t *s)
{
    cert_auth_info *ci = s->cert_info;
    if (!ci)
        return;
    mempool_default_free(ci->cert_file);
    mempool_default_free(ci->key_file);
    quilan::detail::release_secret(ci->key_passwd);
    mempool_default_free(ci->ca_file);
    mempool_default_free(ci->ca_dir);
    mempool_default_free(ci->err_info);
    mempool_default_free(ci);
    // Clearing the pointer makes a second call return at the check above instead of freeing twice.
    s->cert_info = nullptr;
}

void qn_server_drop_connection(qn_server_t *s)
{
    if (!s->sock)
        return;
    ssock_delete(s->sock);
    s->sock = nullptr;
    // 0 stands for no earlier use. A session-style handle keeps its value, and so does a handle
    // that had no connection to drop.
    if (s->style != QN_STYLE_QLP)
        s->last_time_used = 0;
}

void qn_server_drop_kept_https(qn_server_t *s)
{
    // The next TLS connection builds its context again, reading the
    // certificate files anew.
    quilan::detail::tls_client_release_slot(&s->tls);
    // The context above goes in every case; the connection is dropped only if it is a kept HTTPS
    // one, since others don't depend on TLS settings.
    if (s->style != QN_STYLE_QLP && s->transport == QN_SERVER_TRANSPORT_HTTPS && s->keep_alive &&
        s->sock)
        qn_server_drop_connection(s);
}

// Makes no connection. Zero-filling leaves the socket and optional texts null and the limits at 0,
// meaning none; a failure returns null with errno set and nothing left allocated.
qn_server_t *qn_server_open(const char *host, int major, int minor)
{
    if (!host) {
        errno = EINVAL;
        return nullptr;
    }
    auto *s = static_cast<qn_server_t *>(mempool_zalloc(mempool_default(), sizeof(qn_server_t)));
    if (!s) {
        errno = ENOMEM;
        return nullptr;
    }
    s->host = mempool_strdup(mempool_default(), host);
    if (!s->host) {
        mempool_default_free(s);
        errno = ENOMEM;
        return nullptr;
    }
    s->look_up_host = 1;
    s->major = major;
    s->minor = minor;
    s->style = QN_STYLE_LOGIN_PASSWORD;
    s->debugstyle = QN_NO_DEBUG;
    // make_url replaces this only for a host that is not an IPv6 literal, so a host of "::1" is
    // written through the bracketed form as [::1].
    s->urlformat = kUrlFormats[QN_SERVER_TYPE_DORVAN].bracketed;
    s->transport = QN_SERVER_TRANSPORT_HTTPS;
    s->port = 443;
    s->servertype = QN_SERVER_TYPE_DORVAN;
    s->ns = mempool_strdup(mempool_default(), "");
    if (!s->ns) {
        mempool_default_free(s->host);
        mempool_default_free(s);
        errno = ENOMEM;
        return nullptr;
    }
    return s;
}

qn_kind_t qn_server_get_last_kind(const qn_server_t *s)
{
    return s ? s->last_kind : QN_KIND_INVALID;
}

int qn_server_close(qn_server_t *s)
{
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    // A cached connection of either kind (session, or HTTP(S) kept alive).
    qn_server_drop_connection(s);
    // The record borrows the host name: release it first.
    qn_server_free_cert_info(s);
    quilan::detail::tls_client_release_slot(&s->tls);
    quilan::detail::release_secret(s->password);
    // Owned texts of the handle; a new owned field must be added here or it leaks. The password is
    // absent because it was released above, and urlformat because it points at a constant.
    for (char *p :
         {s->host, s->username, s->ns, s->caller_app_name, s->caller_intent, s->kelmar,
          s->raw_xml_output, s->originator_id, s->target_cluster_uuid, s->target_pelorin_name})
        mempool_default_free(p);
    mempool_default_free(s->transportarg);
    mempool_default_free(s);
    return 1;
}

}  // extern "C"
