// quilan-serve's TLS on its HTTPS and QLP-S listeners, probed with OpenSSL
// clients: TLS 1.2 only with ECDHE and AEAD suites, chosen in the server's
// order, TLS 1.3, nothing older, and a context of its own per listener (a
// session of one listener does not resume on the other).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/serve.h"
#include "support/serve_requests.h"

namespace {

using namespace qn_test;

struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL *s) const { SSL_free(s); }
};
struct SessionFree {
    void operator()(SSL_SESSION *s) const { SSL_SESSION_free(s); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

// What a client offers: its highest version, its TLS 1.2 suites and its
// TLS 1.3 suites (null: OpenSSL's own).
struct Offer {
    int max_version;
    const char *ciphers;
    const char *suites;
};

struct Outcome {
    bool ok = false;
    std::string version;
    std::string cipher;
    bool reused = false;
};

// One handshake; with `resume`, that session is offered; with `keep`, the
// session made is handed back.
Outcome handshake(int port, const Offer &o, SSL_SESSION *resume = nullptr, Session *keep = nullptr)
{
    Outcome out;
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx)
        return out;
    // The client allows old versions and weak suites: refusing is the
    // server's part.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), o.max_version);
    std::string ciphers = std::string(o.ciphers ? o.ciphers : "DEFAULT") + ":@SECLEVEL=0";
    if (SSL_CTX_set_cipher_list(ctx.get(), ciphers.c_str()) != 1)
        return out;
    if (o.suites && SSL_CTX_set_ciphersuites(ctx.get(), o.suites) != 1)
        return out;
    int fd = connect_to(port);
    if (fd < 0)
        return out;
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (resume)
        SSL_set_session(ssl.get(), resume);
    out.ok = SSL_connect(ssl.get()) == 1;
    if (out.ok) {
        out.version = SSL_get_version(ssl.get());
        out.cipher = SSL_get_cipher_name(ssl.get());
        out.reused = SSL_session_reused(ssl.get()) == 1;
        if (keep)
            keep->reset(SSL_get1_session(ssl.get()));
        SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
    ssl.reset();
    close(fd);
    return out;
}

// An RSA key and a self-signed certificate for it, as PEM files: the server
// then could offer suites with RSA key exchange, if it let them.
bool make_rsa_cert(std::string *cert_path, std::string *key_path)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert)
        return false;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return false;
    *cert_path = temp_dir() + "/rsa-cert.pem";
    *key_path = temp_dir() + "/rsa-key.pem";
    FILE *c = std::fopen(cert_path->c_str(), "w");
    FILE *k = std::fopen(key_path->c_str(), "w");
    bool ok = c && k && PEM_write_X509(c, cert.get()) == 1 &&
              PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c)
        std::fclose(c);
    if (k)
        std::fclose(k);
    return ok;
}

TEST(ServeTls, OnlyForwardSecretAeadSuitesInTheServersOrder)
{
    std::string rsa_cert, rsa_key;
    ASSERT_TRUE(make_rsa_cert(&rsa_cert, &rsa_key));
    Serve ec;  // its own self-signed EC certificate
    Serve rsa({"--cert", rsa_cert, "--key", rsa_key});

    struct Case {
        const Serve *server;
        Offer offer;
        const char *chosen;  // null: refused
        const char *version;
    } cases[] = {
        // CBC suites, with and without ECDHE, and RSA or DHE key exchange.
        {&rsa, {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", nullptr}, nullptr, nullptr},
        {&rsa, {TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA384", nullptr}, nullptr, nullptr},
        {&rsa, {TLS1_2_VERSION, "AES128-SHA", nullptr}, nullptr, nullptr},
        {&rsa, {TLS1_2_VERSION, "AES256-GCM-SHA384", nullptr}, nullptr, nullptr},
        {&rsa, {TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", nullptr}, nullptr, nullptr},
        {&ec, {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", nullptr}, nullptr, nullptr},
        // Versions before 1.2.
        {&rsa, {TLS1_1_VERSION, nullptr, nullptr}, nullptr, nullptr},
        {&ec, {TLS1_VERSION, nullptr, nullptr}, nullptr, nullptr},
        // ECDHE with AES-GCM or ChaCha20-Poly1305.
        {&rsa,
         {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", nullptr},
         "ECDHE-RSA-AES128-GCM-SHA256",
         "TLSv1.2"},
        {&ec,
         {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", nullptr},
         "ECDHE-ECDSA-CHACHA20-POLY1305",
         "TLSv1.2"},
        // ChaCha20 offered first: the server's order puts AES-GCM before it.
        {&rsa,
         {TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256", nullptr},
         "ECDHE-RSA-AES128-GCM-SHA256",
         "TLSv1.2"},
        {&ec,
         {TLS1_2_VERSION,
          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
          "ECDHE-ECDSA-AES256-GCM-SHA384",
          nullptr},
         "ECDHE-ECDSA-AES256-GCM-SHA384",
         "TLSv1.2"},
        // TLS 1.3, also in the server's order.
        {&rsa, {TLS1_3_VERSION, nullptr, nullptr}, "TLS_AES_256_GCM_SHA384", "TLSv1.3"},
        {&ec,
         {TLS1_3_VERSION, nullptr, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384"},
         "TLS_AES_256_GCM_SHA384",
         "TLSv1.3"},
    };
    for (const char *listener : {"https", "qlps"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(listener) + (c.server == &rsa ? " rsa" : " ec") +
                         " up to TLS 1." + std::to_string(c.offer.max_version - TLS1_VERSION) +
                         " " + (c.offer.ciphers ? c.offer.ciphers : "") + " " +
                         (c.offer.suites ? c.offer.suites : ""));
            const int port = c.server->port(listener);
            ASSERT_GT(port, 0);
            Outcome got = handshake(port, c.offer);
            EXPECT_EQ(got.ok, c.chosen != nullptr) << got.version << " " << got.cipher;
            if (got.ok && c.chosen) {
                EXPECT_EQ(got.cipher, c.chosen);
                EXPECT_EQ(got.version, c.version);
            }
        }
    }
}

TEST(ServeTls, EachListenerHasAContextOfItsOwn)
{
    Serve s;
    const Offer tls12 = {TLS1_2_VERSION, nullptr, nullptr};
    for (const auto &pair : {std::make_pair("https", "qlps"), std::make_pair("qlps", "https")}) {
        SCOPED_TRACE(std::string(pair.first) + " then " + pair.second);
        Session session;
        ASSERT_TRUE(handshake(s.port(pair.first), tls12, nullptr, &session).ok);
        ASSERT_TRUE(session);
        // The session resumes where it was made, and only there.
        Outcome same = handshake(s.port(pair.first), tls12, session.get());
        EXPECT_TRUE(same.ok);
        EXPECT_TRUE(same.reused);
        Outcome other = handshake(s.port(pair.second), tls12, session.get());
        EXPECT_TRUE(other.ok);
        EXPECT_FALSE(other.reused);
    }
}

}  // namespace
