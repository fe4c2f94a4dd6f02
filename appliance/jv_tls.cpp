// TLS settings of the appliance client: which CAs are trusted, the client
// certificate, whether the appliance is verified, and the last TLS failure
// of each thread. Process-wide like the transport choice.
#include <cstring>

#include "appliance/jv_internal.h"
#include "platform/support.h"

namespace {

struct tls_settings {
    char *ca_file = nullptr;
    char *ca_dir = nullptr;
    char *cert_file = nullptr;
    char *key_file = nullptr;
    bool_t verify = 1;
};

tls_settings tls;

char no_pass_phrase[1] = "";

// The thread's last TLS failure, cut to the buffer.
thread_local char last_failure[512];

// Replaces *slot with a copy of text (null clears it); false when memory ran out.
bool replace(char **slot, const char *text)
{
    char *copy = nullptr;
    if (text && *text && !(copy = mempool_strdup(mempool_default(), text)))
        return false;
    mempool_default_free(*slot);
    *slot = copy;
    return true;
}

}  // namespace

extern "C" {

jv_api_error_t jv_api_set_ca_certs(const char *ca_file, const char *ca_dir)
{
    char *old_file = tls.ca_file, *old_dir = tls.ca_dir;
    tls.ca_file = tls.ca_dir = nullptr;
    if (!replace(&tls.ca_file, ca_file) || !replace(&tls.ca_dir, ca_dir)) {
        mempool_default_free(tls.ca_file);
        tls.ca_file = old_file;
        tls.ca_dir = old_dir;
        return JV_API_ERROR;
    }
    mempool_default_free(old_file);
    mempool_default_free(old_dir);
    return JV_API_SUCCESS;
}

jv_api_error_t jv_api_set_client_cert(const char *cert_file, const char *key_file)
{
    if (!cert_file && key_file)
        return JV_API_ERROR;
    char *old_cert = tls.cert_file, *old_key = tls.key_file;
    tls.cert_file = tls.key_file = nullptr;
    if (!replace(&tls.cert_file, cert_file) ||
        !replace(&tls.key_file, key_file ? key_file : cert_file)) {
        mempool_default_free(tls.cert_file);
        tls.cert_file = old_cert;
        tls.key_file = old_key;
        return JV_API_ERROR;
    }
    mempool_default_free(old_cert);
    mempool_default_free(old_key);
    return JV_API_SUCCESS;
}

jv_api_error_t jv_api_set_server_verification(bool_t enable)
{
    if (enable != 0 && enable != 1)
        return JV_API_ERROR;
    tls.verify = enable;
    return JV_API_SUCCESS;
}

const char *jv_api_last_tls_error(void) { return last_failure[0] ? last_failure : nullptr; }

}  // extern "C"

void jv_tls_checks(cert_auth_info *cert, const char *host)
{
    std::memset(cert, 0, sizeof *cert);
    cert->need_server_auth = tls.verify;
    cert->need_hostname_verification = tls.verify;
    cert->host = host;
    cert->ca_file = tls.ca_file;
    cert->ca_dir = tls.ca_dir;
    if (tls.cert_file) {
        cert->need_client_auth = 1;
        cert->cert_file = tls.cert_file;
        cert->key_file = tls.key_file;
        cert->key_passwd = no_pass_phrase;
    }
}

void jv_tls_done(cert_auth_info *cert)
{
    last_failure[0] = '\0';
    if (cert->err_info) {
        std::strncpy(last_failure, cert->err_info, sizeof last_failure - 1);
        last_failure[sizeof last_failure - 1] = '\0';
        mempool_free(mempool_default(), cert->err_info);
        cert->err_info = nullptr;
    }
}
