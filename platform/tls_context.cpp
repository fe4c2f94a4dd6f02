// TLS client contexts: built from the settings record once per set of
// settings, shared by reference, with the session of a handle's last
// connection for resumption.
#include "platform/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/ssock_internal.h"
#include "platform/support.h"

namespace quilan::detail {

// Room for "<server name>|<address>|<port>".
constexpr size_t kPeerKeySize = 320;

struct tls_client {
    int refs;
    SSL_CTX *ctx;
    bool keeps_sessions;
    // The settings the context was built from (see settings_view).
    bool client_auth, server_auth, hostname, legacy;
    char *cert_file, *key_file, *key_passwd, *ca_file, *ca_dir;
    // The session of the last connection and the server it belongs to.
    SSL_SESSION *session;
    char session_peer[kPeerKeySize];
};

namespace {

// The settings that shape a context, with what they leave unused dropped:
// the client certificate counts only when it is presented, the CA
// certificates and the host-name check only when the server is verified.
struct settings_view {
    bool client_auth = false, server_auth = false, hostname = false, legacy = false;
    const char *cert_file = nullptr, *key_file = nullptr, *key_passwd = nullptr;
    const char *ca_file = nullptr, *ca_dir = nullptr;
};

settings_view view_of(const cert_auth_info *cert, bool_t use_sslv3)
{
    settings_view v;
    v.legacy = use_sslv3 != 0;
    if (cert == nullptr)
        return v;
    v.server_auth = cert->need_server_auth != 0;
    if (v.server_auth) {
        v.hostname = cert->need_hostname_verification != 0;
        v.ca_file = cert->ca_file;
        v.ca_dir = cert->ca_dir;
    }
    v.client_auth = cert->need_client_auth != 0;
    if (v.client_auth) {
        v.cert_file = cert->cert_file;
        v.key_file = cert->key_file;
        v.key_passwd = cert->key_passwd;
    }
    return v;
}

bool same_text(const char *a, const char *b)
{
    return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

bool built_from(const tls_client *c, const settings_view &v)
{
    return c->client_auth == v.client_auth && c->server_auth == v.server_auth &&
           c->hostname == v.hostname && c->legacy == v.legacy &&
           same_text(c->cert_file, v.cert_file) && same_text(c->key_file, v.key_file) &&
           same_text(c->key_passwd, v.key_passwd) && same_text(c->ca_file, v.ca_file) &&
           same_text(c->ca_dir, v.ca_dir);
}

// A copy of t in *out (null stays null); false when out of memory.
bool copy_text(const char *t, char **out)
{
    *out = t != nullptr ? mempool_strdup(mempool_default(), t) : nullptr;
    return t == nullptr || *out != nullptr;
}

void destroy(tls_client *c)
{
    if (c->session != nullptr)
        SSL_SESSION_free(c->session);
    SSL_CTX_free(c->ctx);
    for (char *t : {c->cert_file, c->key_file, c->ca_file, c->ca_dir})
        mempool_default_free(t);
    release_secret(c->key_passwd);
    mempool_default_free(c);
}

int passwd_cb(char *buf, int size, int, void *userdata)
{
    const char *pass = static_cast<const char *>(userdata);
    if (pass == nullptr || size <= 0)
        return 0;
    int n = int(std::strlen(pass));
    if (n >= size)
        n = size - 1;
    std::memcpy(buf, pass, size_t(n));
    buf[n] = '\0';
    return n;
}

// The server a connection talks to: the name it asked for (SNI), the
// peer's address and port. False when the socket has no peer.
bool peer_key(ssock_t *s, SSL *ssl, char *key)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(s->fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return false;
    char addr[INET6_ADDRSTRLEN] = "";
    unsigned port;
    if (ss.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, addr, sizeof addr);
        port = ntohs(a->sin6_port);
    } else {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, addr, sizeof addr);
        port = ntohs(a->sin_port);
    }
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::snprintf(key, kPeerKeySize, "%s|%s|%u", name ? name : "", addr, port);
    return true;
}

// A session the server handed out on a handle's connection: kept for the
// next connect (the newest one wins).
int on_new_session(SSL *ssl, SSL_SESSION *session)
{
    auto *c = static_cast<tls_client *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    auto *s = static_cast<ssock_t *>(SSL_get_app_data(ssl));
    char key[kPeerKeySize];
    if (c == nullptr || s == nullptr || !c->keeps_sessions || !peer_key(s, ssl, key))
        return 0;
    if (c->session != nullptr)
        SSL_SESSION_free(c->session);
    c->session = session;
    std::memcpy(c->session_peer, key, sizeof key);
    return 1;
}

// Protocol floor, trust and client certificate. 0, or the error number of
// the failed step with err_info set.
int configure(SSL_CTX *ctx, const settings_view &v, cert_auth_info *cert)
{
    // There is no SSLv3 any more: the legacy switch lowers the floor to the
    // oldest version this TLS library still permits.
    if (v.legacy)
        SSL_CTX_set_min_proto_version(ctx, 0);
    // Peers that close without a close notify end the stream normally.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

    if (v.server_auth) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (v.ca_file != nullptr || v.ca_dir != nullptr) {
            if (SSL_CTX_load_verify_locations(ctx, v.ca_file, v.ca_dir) != 1)
                return tls_setup_failed(cert, EINVAL, "cannot load CA certificates from %s",
                                        v.ca_file ? v.ca_file : v.ca_dir);
        } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            return tls_setup_failed(cert, EINVAL, "cannot load the default CA certificates");
        }
    }

    if (v.client_auth) {
        if (v.cert_file == nullptr)
            return tls_setup_failed(cert, EINVAL,
                                    "client authentication needs a client certificate");
        SSL_CTX_set_default_passwd_cb(ctx, passwd_cb);
        SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char *>(v.key_passwd));
        int rc = 0;
        const char *key = v.key_file != nullptr ? v.key_file : v.cert_file;
        if (SSL_CTX_use_certificate_chain_file(ctx, v.cert_file) != 1)
            rc = tls_setup_failed(cert, EINVAL, "cannot load client certificate %s", v.cert_file);
        else if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1)
            rc = tls_setup_failed(cert, EINVAL, "cannot load client key %s", key);
        else if (SSL_CTX_check_private_key(ctx) != 1)
            rc = tls_setup_failed(cert, EINVAL, "client key does not match the client certificate");
        // The pass phrase was needed for loading only: the context keeps
        // no pointer to a text it does not own.
        SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// A new context with one reference, or null with *err and err_info set.
tls_client *build(const settings_view &v, cert_auth_info *cert, bool keeps_sessions, int *err)
{
    auto *c = static_cast<tls_client *>(mempool_zalloc(mempool_default(), sizeof(tls_client)));
    if (c == nullptr) {
        *err = tls_setup_failed(cert, ENOMEM, "cannot create the TLS context");
        return nullptr;
    }
    c->refs = 1;
    c->keeps_sessions = keeps_sessions;
    c->client_auth = v.client_auth;
    c->server_auth = v.server_auth;
    c->hostname = v.hostname;
    c->legacy = v.legacy;
    c->ctx = SSL_CTX_new(TLS_client_method());
    if (c->ctx == nullptr || !copy_text(v.cert_file, &c->cert_file) ||
        !copy_text(v.key_file, &c->key_file) || !copy_text(v.key_passwd, &c->key_passwd) ||
        !copy_text(v.ca_file, &c->ca_file) || !copy_text(v.ca_dir, &c->ca_dir)) {
        destroy(c);
        *err = tls_setup_failed(cert, ENOMEM, "cannot create the TLS context");
        return nullptr;
    }
    if ((*err = configure(c->ctx, v, cert)) != 0) {
        destroy(c);
        return nullptr;
    }
    if (keeps_sessions) {
        SSL_CTX_set_app_data(c->ctx, c);
        SSL_CTX_set_session_cache_mode(c->ctx,
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(c->ctx, on_new_session);
    }
    return c;
}

tls_client *take(tls_client *c)
{
    __atomic_add_fetch(&c->refs, 1, __ATOMIC_RELAXED);
    return c;
}

// The process-wide contexts of connections without a handle: a few sets of
// settings, the oldest replaced first.
constexpr size_t kShared = 8;
static_mutex shared_mu;
tls_client *shared[kShared];
size_t shared_next;

tls_client *shared_get(const settings_view &v, cert_auth_info *cert, int *err)
{
    mutex_hold hold(shared_mu);
    for (tls_client *c : shared)
        if (c != nullptr && built_from(c, v))
            return take(c);
    tls_client *c = build(v, cert, false, err);
    if (c == nullptr)
        return nullptr;
    tls_client_put(shared[shared_next]);
    shared[shared_next] = take(c);
    shared_next = (shared_next + 1) % kShared;
    return c;
}

}  // namespace

tls_client *tls_client_get(tls_client **slot, cert_auth_info *cert, bool_t use_sslv3, int *err)
{
    const settings_view v = view_of(cert, use_sslv3);
    if (slot == nullptr)
        return shared_get(v, cert, err);
    if (*slot != nullptr && built_from(*slot, v))
        return take(*slot);
    tls_client_release_slot(slot);
    tls_client *c = build(v, cert, true, err);
    if (c == nullptr)
        return nullptr;
    *slot = take(c);
    return c;
}

void tls_client_put(tls_client *c)
{
    if (c != nullptr && __atomic_sub_fetch(&c->refs, 1, __ATOMIC_ACQ_REL) == 0)
        destroy(c);
}

void tls_client_release_slot(tls_client **slot)
{
    tls_client_put(*slot);
    *slot = nullptr;
}

ssl_ctx_st *tls_client_ctx(const tls_client *c) { return c->ctx; }

bool tls_client_offer_session(tls_client *c, ssock_t *s, ssl_st *ssl)
{
    SSL_set_app_data(ssl, s);
    if (!c->keeps_sessions || c->session == nullptr)
        return false;
    char key[kPeerKeySize];
    if (!peer_key(s, ssl, key) || std::strcmp(key, c->session_peer) != 0 ||
        !SSL_SESSION_is_resumable(c->session))
        return false;
    return SSL_set_session(ssl, c->session) == 1;
}

void tls_client_forget_session(tls_client *c)
{
    if (c->session != nullptr)
        SSL_SESSION_free(c->session);
    c->session = nullptr;
    c->session_peer[0] = '\0';
}

// ---- Error texts ----------------------------------------------------------

bool tls_add_errors(text_builder &text, const char *first_sep)
{
    char buf[256];
    unsigned long e;
    bool any = false;
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        text.add("%s%s", any ? "; " : first_sep, buf);
        any = true;
    }
    return any;
}

void tls_set_err_info(cert_auth_info *cert, text_builder &text)
{
    if (cert == nullptr)
        return;
    if (cert->err_info != nullptr)
        mempool_free(mempool_default(), cert->err_info);
    cert->err_info = text.release();
}

int tls_setup_failed(cert_auth_info *cert, int err, const char *fmt, ...)
{
    text_builder text;
    va_list ap;
    va_start(ap, fmt);
    text.vadd(fmt, ap);
    va_end(ap);
    tls_add_errors(text, ": ");
    tls_set_err_info(cert, text);
    return err;
}

}  // namespace quilan::detail
