// quilan-serve's server TLS contexts and the process's self-signed
// certificate.
#include "tls_context.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace serve {
namespace {

// Builds a server SSL_CTX: tls_server_context limits protocols and suites, installs either the PEM
// files or the process's self-signed certificate, checks that key and certificate belong together
// and hands the context to the caller. make_self_signed fills an identity, which self_signed keeps
// for the life of the process and installs in each context that asks for it. The deleters release
// OpenSSL objects on the early returns.
struct pkey_free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct x509_free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct extension_free {
    void operator()(X509_EXTENSION *e) const { X509_EXTENSION_free(e); }
};

// Prints the oldest error in the thread's OpenSSL queue, then empties the queue so that a later
// report does not show a stale cause. With nothing queued, buf stays empty and the colon is left
// out.
void report(const char *what)
{
    unsigned long e = ERR_get_error();
    char buf[256] = "";
    if (e != 0)
        ERR_error_string_n(e, buf, sizeof buf);
    std::fprintf(stderr, "quilan-serve: %s%s%s\n", what, buf[0] ? ": " : "", buf);
    ERR_clear_error();
}

bool add_extension(X509 *cert, int nid, const char *value)
{
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate is passed as both issuer and subject because it signs itself.
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, extension_free> ext(
        X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
    // X509_add_ext appends a copy (-1 means at the end), so ext still owns its object and frees it
    // on return.
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

struct identity {
    std::unique_ptr<EVP_PKEY, pkey_free> key;
    std::unique_ptr<X509, x509_free> cert;
};

// Writes to id only after the last step succeeds; on failure id is left as it was.
bool make_self_signed(identity *id)
{
    std::unique_ptr<EVP_PKEY, pkey_free> key(EVP_EC_gen("P-256"));
    if (!key)
        return false;
    std::unique_ptr<X509, x509_free> cert(X509_new());
    if (!cert)
        return false;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return false;
    // With the top bit clear the serial stays within 16 bytes in DER, which would otherwise put a
    // zero byte in front to keep the number positive: a first byte of 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    if (bn == nullptr)
        return false;
    bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    if (!ok)
        return false;
    // The version field counts from zero, so 2 means X.509 v3, which the extensions below require.
    if (X509_set_version(cert.get(), 2) != 1)
        return false;
    // Starting an hour in the past lets clients whose clocks run a little behind accept the
    // certificate; it ends 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
    // name points into cert and is not freed here. Using it as the issuer too is what makes the
    // certificate self-issued.
    X509_NAME *name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("localhost"), -1, -1,
                                   0) != 1)
        return false;
    if (X509_set_issuer_name(cert.get(), name) != 1)
        return false;
    if (X509_set_pubkey(cert.get(), key.get()) != 1)
        return false;
    if (!add_extension(cert.get(), NID_subject_alt_name,
                       "DNS:localhost,IP:127.0.0.1,IP:0:0:0:0:0:0:0:1") ||
        !add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !add_extension(cert.get(), NID_ext_key_usage, "serverAuth"))
        return false;
    // Signing comes last because the signature covers all the fields and extensions set above.
    // X509_sign returns the signature's length, hence the test against zero.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return false;
    id->key = std::move(key);
    id->cert = std::move(cert);
    return true;
}

// One self-signed certificate for the whole process, made on first use, so
// that every listener shows the same one.
bool self_signed(SSL_CTX *ctx)
{
    // The static is initialised once, even when threads arrive together. A failed attempt is kept
    // as an empty identity, so later calls fail as well instead of trying again.
    static const identity id = [] {
        identity made;
        if (!make_self_signed(&made))
            made = identity();
        return made;
    }();
    return id.cert && SSL_CTX_use_certificate(ctx, id.cert.get()) == 1 &&
           SSL_CTX_use_PrivateKey(ctx, id.key.get()) == 1;
}

// TLS 1.2 suites in the server's order: forward-secret key exchange and
// authenticated encryption only. TLS 1.3 keeps OpenSSL's suites.
constexpr const char kTls12Ciphers[] = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                       "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

SSL_CTX *tls_server_context(const std::string &cert_file, const std::string &key_file)
{
    tls_context ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        report("cannot create the TLS context");
        return nullptr;
    }
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) != 1) {
        report("cannot set the TLS versions and suites");
        return nullptr;
    }
    // The server's order of suites decides; no renegotiation, no compression.
    SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION |
                                       SSL_OP_NO_COMPRESSION);
    // For non-blocking sockets: SSL_write may return after part of the data, and a retried write
    // may pass the same bytes from a different address.
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (cert_file.empty()) {
        if (!self_signed(ctx.get())) {
            report("cannot make the self-signed certificate");
            return nullptr;
        }
    } else {
        // The file holds the server's certificate first, then any intermediates, which are sent
        // along in the handshake.
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1) {
            report(("cannot load certificate " + cert_file).c_str());
            return nullptr;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            report(("cannot load key " + key_file).c_str());
            return nullptr;
        }
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        report("certificate and key do not match");
        return nullptr;
    }
    return ctx.release();
}

}  // namespace serve
