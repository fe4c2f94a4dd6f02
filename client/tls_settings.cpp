// TLS settings of a handle: client certificate and key, CA file, server and
// host-name verification, the legacy-protocol switch. Every change drops a
// kept HTTPS connection, which was opened under the old settings.
#include <cerrno>
#include <cstdio>

#include "client/client_internal.h"
#include "platform/message.h"
#include "platform/owned.h"
#include "platform/support.h"

using quilan::detail::print_message;

namespace {

char *copy(const char *t) { return mempool_strdup(mempool_default(), t); }

bool ensure_record(qn_server_t *s) { return s->cert_info || qn_server_init_cert_info(s); }

}  // namespace

extern "C" {

int qn_server_set_client_cert_and_key(qn_server_t *s, const char *cert_file, const char *key_file,
                                      const char *key_passwd)
{
    if (!s || !cert_file) {
        errno = EINVAL;
        return 0;
    }
    if (!ensure_record(s))
        return 0;
    qn_server_drop_kept_https(s);
    cert_auth_info *ci = s->cert_info;
    mempool_default_free(ci->cert_file);
    mempool_default_free(ci->key_file);
    quilan::detail::release_secret(ci->key_passwd);
    ci->cert_file = ci->key_file = ci->key_passwd = nullptr;
    if (!(ci->cert_file = copy(cert_file)) ||
        !(ci->key_file = copy(key_file ? key_file : cert_file)) ||
        !(ci->key_passwd = copy(key_passwd ? key_passwd : ""))) {
        errno = ENOMEM;
        return 0;
    }
    return 1;
}

int qn_server_set_server_cert_verification(qn_server_t *s, bool_t enable)
{
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    if (enable != 0 && enable != 1) {
        errno = EINVAL;
        print_message(stderr, "Invalid flag for server cert verification enable\n");
        return 0;
    }
    // QLP-S carries the password inside TLS, so its server can be checked too.
    if (s->transport != QN_SERVER_TRANSPORT_HTTPS && s->transport != QN_SERVER_TRANSPORT_QLPS) {
        errno = EINVAL;
        print_message(stderr, "Server certificate verification can only be enabled or disabled "
                              "for HTTPS transport type.\n");
        return 0;
    }
    // Without a record the check is already off, so none is created just to say so.
    if (!enable && !s->cert_info)
        return 1;
    if (!ensure_record(s))
        return 0;
    cert_auth_info *ci = s->cert_info;
    if (ci->need_server_auth != enable || ci->need_hostname_verification != enable)
        qn_server_drop_kept_https(s);
    ci->need_server_auth = enable;
    // Host-name checking follows the server check both ways. To verify the certificate but not the
    // name, call qn_server_set_hostname_verification with 0 afterwards.
    ci->need_hostname_verification = enable;
    return 1;
}

bool_t qn_server_is_server_cert_verification_enabled(qn_server_t *s)
{
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    return s->cert_info ? s->cert_info->need_server_auth : 0;
}

int qn_server_set_ca_certs(qn_server_t *s, const char *CAfile)
{
    if (!s || !CAfile) {
        errno = EINVAL;
        return 0;
    }
    if (!ensure_record(s))
        return 0;
    qn_server_drop_kept_https(s);
    cert_auth_info *ci = s->cert_info;
    mempool_default_free(ci->ca_file);
    // A CA file replaces a CA directory as well, leaving the file as the one source of CA
    // certificates in the record.
    mempool_default_free(ci->ca_dir);
    ci->ca_dir = nullptr;
    if (!(ci->ca_file = copy(CAfile))) {
        errno = ENOMEM;
        return 0;
    }
    return 1;
}

int qn_server_set_ca_dir(qn_server_t *s, const char *CAdir)
{
    if (!s || !CAdir) {
        errno = EINVAL;
        return 0;
    }
    if (!ensure_record(s))
        return 0;
    qn_server_drop_kept_https(s);
    cert_auth_info *ci = s->cert_info;
    mempool_default_free(ci->ca_dir);
    if (!(ci->ca_dir = copy(CAdir))) {
        errno = ENOMEM;
        return 0;
    }
    return 1;
}

int qn_server_set_hostname_verification(qn_server_t *s, bool_t enable)
{
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    if (enable != 0 && enable != 1) {
        errno = EINVAL;
        print_message(stderr, "Invalid flag specified for server cert verification enable\n");
        return 0;
    }
    // Refused in both directions while the server check is off, since a host name is only worth
    // comparing with a verified certificate.
    if (!s->cert_info || !s->cert_info->need_server_auth) {
        errno = EINVAL;
        print_message(stderr, "Server certificate verification is not enabled\n");
        return 0;
    }
    if (s->cert_info->need_hostname_verification != enable)
        qn_server_drop_kept_https(s);
    s->cert_info->need_hostname_verification = enable;
    return 1;
}

bool_t qn_server_is_hostname_verification_enabled(qn_server_t *s)
{
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    return s->cert_info ? s->cert_info->need_hostname_verification : 0;
}

int qn_server_set_sslv3(qn_server_t *s, int enable)
{
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    // The values are compared as plain numbers, so going from 1 to 2 also counts as a change.
    if (s->use_sslv3 != enable)
        qn_server_drop_kept_https(s);
    s->use_sslv3 = enable;
    return 1;
}

int qn_server_is_sslv3_enabled(qn_server_t *s)
{
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    return s->use_sslv3;
}

}  // extern "C"
