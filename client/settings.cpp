// Connection settings of a handle: where and how to connect, how to
// authenticate, what goes into every request document, and debugging.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/client_internal.h"
#include "platform/message.h"
#include "platform/owned.h"
#include "platform/support.h"
#include "reply/attr_guard.h"

using quilan::detail::print_message;

namespace {

// Releases the old text first, then stores a copy; a failed copy leaves the
// field empty (ENOMEM).
bool replace_text(char **field, const char *value)
{
    // The old text is gone before the copy is made, so value must not be the field's own current
    // text.
    mempool_default_free(*field);
    *field = mempool_strdup(mempool_default(), value);
    if (!*field) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

bool valid_transport(int t)
{
    // Relies on HTTP being the lowest and QLPS the highest transport value, with no gaps between.
    return t >= QN_SERVER_TRANSPORT_HTTP && t <= QN_SERVER_TRANSPORT_QLPS;
}

bool valid_port(int port) { return port >= 1 && port <= 65535; }

bool version_at_least(const qn_server_t *s, int minor)
{
    // Major and minor are compared as separate numbers, not as a decimal: with minor 7 asked for,
    // 1.15 and 2.0 pass and 1.6 does not.
    return s->major > 1 || (s->major == 1 && s->minor >= minor);
}

int set_routing_name(qn_server_t *s, const char *name, int need_minor, const char *message)
{
    if (!s || !name) {
        errno = EINVAL;
        return 0;
    }
    // A version that is too low is reported by the message and the 0 alone; errno is not set. The
    // handle's version therefore has to be right before a name is set.
    if (!version_at_least(s, need_minor)) {
        print_message(stderr, message);
        return 0;
    }
    // Kelmar and pelorin names share this one field, so whichever is set last replaces the other.
    return replace_text(&s->kelmar, name) ? 1 : 0;
}

int set_plain_field(qn_server_t *s, char *qn_server::*field, const char *value)
{
    if (!s || !value) {
        errno = EINVAL;
        return 0;
    }
    // An empty value is stored as an empty text, which is not the same as unset: set_optional
    // leaves an attribute out of the request only when the field is null.
    return replace_text(&(s->*field), value) ? 1 : 0;
}

}  // namespace

extern "C" {

int qn_server_set_timeout(qn_server_t *s, int timeout)
{
    if (!s || timeout < 0 || !valid_transport(s->transport)) {
        errno = EINVAL;
        return 0;
    }
    // A time-out other than 0 makes qn_server_set_transport_type refuse HTTPS until it is set back
    // to 0.
    s->timeout = timeout;
    return 1;
}

int qn_server_get_timeout(qn_server_t *s)
{
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    return s->timeout;
}

int qn_server_set_server_type(qn_server_t *s, qn_server_type_t server_type)
{
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    // Looked up before anything is stored, so a type without a URL format leaves the handle as it
    // was.
    const char *fmt = qn_server_urlformat(server_type, 1);
    if (!fmt) {
        errno = EINVAL;
        return 0;
    }
    s->servertype = server_type;
    s->urlformat = fmt;
    if (server_type == QN_SERVER_TYPE_KARVA) {
        // A kept connection to another port, or a plain one, cannot serve
        // the forced HTTPS on 443.
        if (s->style != QN_STYLE_QLP && s->keep_alive && s->sock &&
            (s->transport != QN_SERVER_TRANSPORT_HTTPS || s->port != 443))
            qn_server_drop_connection(s);
        // Assigned only after the test above, which compares the transport and port the kept
        // connection was opened with.
        s->transport = QN_SERVER_TRANSPORT_HTTPS;
        s->port = 443;
    }
    return 1;
}

int qn_server_set_admin_user(qn_server_t *s, const char *username, const char *password)
{
    if (!s || !username || !password) {
        errno = EINVAL;
        return 0;
    }
    // Both copies are made before either old text is released, so running out of memory keeps the
    // old user and password as a pair. An empty text becomes null: "admin" with "" stores the name
    // and a null password.
    char *user = nullptr;
    char *pass = nullptr;
    if (*username && !(user = mempool_strdup(mempool_default(), username))) {
        errno = ENOMEM;
        return 0;
    }
    if (*password && !(pass = mempool_strdup(mempool_default(), password))) {
        mempool_default_free(user);
        errno = ENOMEM;
        return 0;
    }
    mempool_default_free(s->username);
    quilan::detail::release_secret(s->password);
    s->username = user;
    s->password = pass;
    return 1;
}

int qn_server_namespace(qn_server_t *s, const char *ns)
{
    // The prefix is the name and a colon in 31 characters at most.
    if (!s || !ns || std::strlen(ns) > 30) {
        errno = EINVAL;
        return 0;
    }
    char *copy = mempool_strdup(mempool_default(), ns);
    if (!copy) {
        errno = ENOMEM;
        return 0;
    }
    // Replaced only once the copy exists. A failure keeps the old prefix, so this setter never
    // leaves ns null, and qn_request_build reads its first character without a check.
    mempool_default_free(s->ns);
    s->ns = copy;
    return 1;
}

void qn_server_set_style(qn_server_t *s, qn_style_t style)
{
    if (!s) {
        errno = EINVAL;
        return;
    }
    if (s->sock && s->style == QN_STYLE_QLP)
        qn_server_drop_connection(s);
    if (style == QN_STYLE_QLP) {
        qn_server_set_transport_type(s, QN_SERVER_TRANSPORT_QLP, nullptr);
        return;
    }
    if (style == QN_STYLE_CERTIFICATE) {
        // A failure of this choice (a time-out is set) does not stop the style.
        qn_server_set_transport_type(s, QN_SERVER_TRANSPORT_HTTPS, nullptr);
        if (!s->cert_info && !qn_server_init_cert_info(s))
            return;
        cert_auth_info *ci = s->cert_info;
        if (!ci->need_client_auth || !ci->need_server_auth || !ci->need_hostname_verification)
            qn_server_drop_kept_https(s);  // opened without these checks
        ci->need_client_auth = 1;
        ci->need_server_auth = 1;
        ci->need_hostname_verification = 1;
    } else if (s->cert_info) {
        qn_server_drop_kept_https(s);  // opened with the settings now gone
        qn_server_free_cert_info(s);
    }
    s->style = style;
}

qn_style_t qn_server_get_style(qn_server_t *s)
{
    if (!s) {
        errno = EINVAL;
        return QN_STYLE_LOGIN_PASSWORD;
    }
    return s->style;
}

bool_t qn_server_set_caller_intent(qn_server_t *s, const char *intent)
{
    return set_plain_field(s, &qn_server::caller_intent, intent);
}

bool_t qn_server_set_caller_app_name(qn_server_t *s, const char *app_name)
{
    return set_plain_field(s, &qn_server::caller_app_name, app_name);
}

void qn_server_set_debugstyle(qn_server_t *s, qn_debug_style_t debugstyle)
{
    if (!s) {
        errno = EINVAL;
        return;
    }
    s->debugstyle = debugstyle;
}

qn_debug_style_t qn_server_get_debugstyle(qn_server_t *s)
{
    if (!s) {
        errno = EINVAL;
        return QN_NO_DEBUG;
    }
    return s->debugstyle;
}

int qn_server_set_transport_type(qn_server_t *s, qn_server_transport_t transport,
                                 tqd_setopt_t *transportarg)
{
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    if (s->sock && s->style == QN_STYLE_QLP)
        qn_server_drop_connection(s);
    if (transport == QN_SERVER_TRANSPORT_QLP || transport == QN_SERVER_TRANSPORT_QLPS) {
        qn_server_drop_connection(s);
        // Any transport but HTTPS discards the TLS settings; for QLP-S they
        // may be set again after this choice.
        qn_server_free_cert_info(s);
        s->port = 0;
        s->style = QN_STYLE_QLP;
        s->look_up_host = 0;
    } else if (transport == QN_SERVER_TRANSPORT_HTTP || transport == QN_SERVER_TRANSPORT_HTTPS) {
        if (transport == QN_SERVER_TRANSPORT_HTTP && s->servertype == QN_SERVER_TYPE_KARVA) {
            errno = EINVAL;
            print_message(stderr,
                          "'QN_SERVER_TYPE_KARVA' does not support 'QN_SERVER_TRANSPORT_HTTP'\n");
            return 0;
        }
        if (transport == QN_SERVER_TRANSPORT_HTTPS && s->timeout != 0) {
            errno = EINVAL;
            return 0;
        }
        if (s->keep_alive && s->sock && transport != s->transport)
            qn_server_drop_connection(s);
        if (transport != QN_SERVER_TRANSPORT_HTTPS)
            qn_server_free_cert_info(s);
    } else {
        errno = EINVAL;
        return 0;
    }
    mempool_default_free(s->transportarg);
    s->transportarg = nullptr;
    if (transportarg) {
        s->transportarg =
            static_cast<tqd_setopt_t *>(mempool_alloc(mempool_default(), sizeof(tqd_setopt_t)));
        if (!s->transportarg) {
            errno = ENOMEM;
            return 0;
        }
        *s->transportarg = *transportarg;
    }
    s->transport = transport;
    return 1;
}

int qn_server_set_transport(qn_server_t *s, qn_server_transport_t transport,
                            tqd_setopt_t *transportarg, int port)
{
    // Only the two HTTP transports are taken here. The port is checked before the transport is
    // touched, so a bad port changes nothing.
    if (!s || (transport != QN_SERVER_TRANSPORT_HTTP && transport != QN_SERVER_TRANSPORT_HTTPS) ||
        !valid_port(port)) {
        errno = EINVAL;
        return 0;
    }
    if (!qn_server_set_transport_type(s, transport, transportarg))
        return 0;
    return qn_server_set_port(s, port);
}

qn_server_transport_t qn_server_get_transport_type(qn_server_t *s)
{
    if (!s) {
        errno = EINVAL;
        return QN_SERVER_TRANSPORT_HTTPS;
    }
    return s->transport;
}

int qn_server_set_port(qn_server_t *s, int port)
{
    if (!s || !valid_port(port)) {
        errno = EINVAL;
        return 0;
    }
    // An unchanged port keeps the connection open; a new one would otherwise go unused while
    // requests still went to the old port.
    if (port != s->port && (s->style == QN_STYLE_QLP || s->keep_alive))
        qn_server_drop_connection(s);
    s->port = port;
    return 1;
}

int qn_server_get_port(qn_server_t *s)
{
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    return s->port;
}

int qn_server_set_host_lookup(qn_server_t *s, int host_lookup_choice)
{
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    // For other styles the choice does not apply: the 0 comes without an errno.
    if (s->style != QN_STYLE_QLP)
        return 0;
    // Dropped even when the choice is the same as before.
    qn_server_drop_connection(s);
    s->look_up_host = host_lookup_choice;
    return 1;
}

int qn_server_get_host_lookup(qn_server_t *s)
{
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    return s->look_up_host;
}

void qn_server_set_raw_xml_output(qn_server_t *s, const char *raw)
{
    if (!s || !raw) {
        errno = EINVAL;
        return;
    }
    // With no return value, a failed copy shows only as ENOMEM and a null field.
    replace_text(&s->raw_xml_output, raw);
}

const char *qn_server_get_raw_xml_output(qn_server_t *s)
{
    if (!s) {
        errno = EINVAL;
        return nullptr;
    }
    return s->raw_xml_output;
}

int qn_server_set_kelmar(qn_server_t *s, const char *name)
{
    return set_routing_name(s, name, 7,
                            "Error: BRELIX version must be at least 1.7 to send API to a kelmar\n");
}

int qn_server_set_pelorin(qn_server_t *s, const char *name)
{
    return set_routing_name(
        s, name, 15, "Error: BRELIX version must be at least 1.15 to send API to a pelorin\n");
}

const char *qn_server_get_pelorin(qn_server_t *s) { return s ? s->kelmar : nullptr; }

int qn_server_set_originator_id(qn_server_t *s, const char *oid)
{
    return set_plain_field(s, &qn_server::originator_id, oid);
}

const char *qn_server_get_originator_id(qn_server_t *s) { return s ? s->originator_id : nullptr; }

int qn_server_set_target_cluster_uuid(qn_server_t *s, const char *uuid)
{
    return set_plain_field(s, &qn_server::target_cluster_uuid, uuid);
}

const char *qn_server_get_target_cluster_uuid(qn_server_t *s)
{
    return s ? s->target_cluster_uuid : nullptr;
}

int qn_server_set_target_pelorin_name(qn_server_t *s, const char *name)
{
    // A kelmar or pelorin name has to be set first. A null handle passes this test and is refused
    // by set_plain_field.
    if (s && !s->kelmar) {
        errno = EINVAL;
        return 0;
    }
    return set_plain_field(s, &qn_server::target_pelorin_name, name);
}

const char *qn_server_get_target_pelorin_name(qn_server_t *s)
{
    return s ? s->target_pelorin_name : nullptr;
}

int qn_server_set_keep_alive(qn_server_t *s, int enable)
{
    if (!s) {
        errno = EINVAL;
        print_message(stderr, "server context cannot be NULL\n");
        return 0;
    }
    // The server type is checked before the flag, so even switching keep-alive off is refused for
    // other types; choose the type first.
    if (s->servertype != QN_SERVER_TYPE_TRUVO && s->servertype != QN_SERVER_TYPE_KARVA) {
        errno = EINVAL;
        print_message(stderr,
                      "keep alive option can only be enabled for TRUVO or KARVA server type\n");
        return 0;
    }
    if (enable != 0 && enable != 1) {
        errno = EINVAL;
        print_message(stderr, "Invalid flag for keep alive enable\n");
        return 0;
    }
    // Must run while keep_alive still holds its old value, since that marks the open connection as
    // a kept one.
    if (enable == 0 && s->keep_alive && s->sock)
        qn_server_drop_connection(s);
    s->keep_alive = enable;
    return 1;
}

int qn_server_get_keep_alive(qn_server_t *s)
{
    if (!s) {
        errno = EINVAL;
        print_message(stderr, "server context cannot be NULL\n");
        return 0;
    }
    return s->keep_alive;
}

int qn_server_set_call_deadline(qn_server_t *s, int milliseconds)
{
    if (!s || milliseconds < 0) {
        errno = EINVAL;
        return 0;
    }
    s->call_deadline_ms = milliseconds;
    return 1;
}

int qn_server_get_call_deadline(qn_server_t *s)
{
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    return s->call_deadline_ms;
}

int qn_server_set_max_reply_size(qn_server_t *s, long bytes)
{
    if (!s || bytes < 0) {
        errno = EINVAL;
        return 0;
    }
    s->max_reply_size = bytes;
    return 1;
}

long qn_server_get_max_reply_size(qn_server_t *s)
{
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    return s->max_reply_size;
}

int qn_server_set_max_attributes(qn_server_t *s, int count)
{
    if (!s || count < 0) {
        errno = EINVAL;
        return 0;
    }
    s->max_attributes = count;
    return 1;
}

int qn_server_get_max_attributes(qn_server_t *s)
{
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    return quilan::detail::effective_max_attributes(s->max_attributes);
}

}  // extern "C"
