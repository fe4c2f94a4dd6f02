// Test certificates made in memory and written as PEM files (see certs.h).
#include "support/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace qn_test {
namespace {

// Builds a small certificate hierarchy on first use: two self-signed CAs, then server, wrong-name
// and client certificates signed by the first CA. For each one, make_all calls new_key, make_cert
// and write_pem in turn, and records the resulting paths in the TestCerts held by a static Store.
// The first CA's certificate and key must exist before the certificates it signs, since make_cert
// reads the issuer's name and key identifier from it. A failed step ends in fail, so test_certs
// never returns a partly filled set.
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509 *c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The abort skips static destructors, so a temporary directory that already exists stays on disk
// after a failure.
[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "test certificates: %s failed\n", what);
    std::abort();
}

Key new_key()
{
    Key k(EVP_EC_gen("P-256"));
    if (!k)
        fail("key generation");
    return k;
}

void add_ext(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives OpenSSL both certificates: "hash" is computed from the subject's public
    // key, and "keyid" is taken from the issuer.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1))
        fail("certificate extension");
    // X509_add_ext stores a copy, so the extension made here must still be freed.
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by issuer/issuer_key (itself
// when issuer is null). san: subjectAltName value or null.
Cert make_cert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuer_key, bool is_ca,
               const char *san, long serial)
{
    Cert c(X509_new());
    if (!c)
        fail("X509_new");
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    // Starting an hour in the past tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
    X509_set_pubkey(c.get(), key);
    X509_NAME *name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("quilan tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    // A self-signed certificate copies its own subject as issuer, so the subject entries must be
    // added before this.
    X509 *iss = issuer ? issuer : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
    if (is_ca) {
        add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(c.get(), iss, NID_basic_constraints, "CA:FALSE");
        add_ext(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(c.get(), iss, NID_ext_key_usage, "serverAuth,clientAuth");
    }
    add_ext(c.get(), iss, NID_subject_key_identifier, "hash");
    // This needs the issuer to carry a subject key identifier already, which the CA received from
    // its own make_cert call.
    if (issuer)
        add_ext(c.get(), iss, NID_authority_key_identifier, "keyid");
    if (san)
        add_ext(c.get(), iss, NID_subject_alt_name, san);
    // Signing comes last because the signature covers every field and extension set above.
    if (!X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()))
        fail("X509_sign");
    return c;
}

std::string write_pem(const std::string &path, X509 *cert, EVP_PKEY *key,
                      const char *pass = nullptr)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        fail("writing a PEM file");
    bool ok = true;
    if (cert)
        ok = PEM_write_X509(f, cert) == 1;
    if (ok && key) {
        const EVP_CIPHER *cipher = pass ? EVP_aes_128_cbc() : nullptr;
        // With a null callback, OpenSSL takes the last argument as a null-terminated pass phrase;
        // with a null cipher the key is written unencrypted.
        ok = PEM_write_PrivateKey(f, key, cipher, nullptr, 0, nullptr, const_cast<char *>(pass)) ==
             1;
    }
    // Closing comes first in the condition, so the file is closed even after a failed write, and
    // errors on flushing buffered data are caught too.
    if (std::fclose(f) != 0 || !ok)
        fail("writing a PEM file");
    return path;
}

struct Store {
    TestCerts certs;
    ~Store()
    {
        if (!certs.dir.empty()) {
            // The error_code overload reports a failed removal without throwing from the
            // destructor.
            std::error_code ec;
            std::filesystem::remove_all(certs.dir, ec);
        }
    }
};

void make_all(TestCerts &t)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/qn-certs-XXXXXX";
    if (!mkdtemp(tmpl))
        fail("mkdtemp");
    t.dir = tmpl;
    const std::string d = t.dir + "/";

    Key ca_key = new_key();
    Cert ca = make_cert(ca_key.get(), "quilan test CA", nullptr, nullptr, true, nullptr, 1);
    t.ca_cert = write_pem(d + "ca.pem", ca.get(), nullptr);

    Key other_key = new_key();
    Cert other = make_cert(other_key.get(), "quilan other CA", nullptr, nullptr, true, nullptr, 2);
    t.other_ca_cert = write_pem(d + "other-ca.pem", other.get(), nullptr);

    Key srv_key = new_key();
    Cert srv = make_cert(srv_key.get(), "localhost", ca.get(), ca_key.get(), false,
                         "DNS:localhost,IP:127.0.0.1,IP:::1", 3);
    t.server_cert = write_pem(d + "server.pem", srv.get(), nullptr);
    t.server_key = write_pem(d + "server-key.pem", nullptr, srv_key.get());

    Key wrong_key = new_key();
    Cert wrong = make_cert(wrong_key.get(), "wrong.example", ca.get(), ca_key.get(), false,
                           "DNS:wrong.example", 4);
    t.wrong_name_cert = write_pem(d + "wrong.pem", wrong.get(), nullptr);
    t.wrong_name_key = write_pem(d + "wrong-key.pem", nullptr, wrong_key.get());

    Key cli_key = new_key();
    Cert cli =
        make_cert(cli_key.get(), "quilan-test-client", ca.get(), ca_key.get(), false, nullptr, 5);
    t.client_cert = write_pem(d + "client.pem", cli.get(), nullptr);
    t.client_key = write_pem(d + "client-key.pem", nullptr, cli_key.get());
    t.client_key_pass = "test pass phrase";
    t.client_key_encrypted =
        write_pem(d + "client-key-enc.pem", nullptr, cli_key.get(), t.client_key_pass.c_str());
    t.client_combined = write_pem(d + "client-both.pem", cli.get(), cli_key.get());
}

}  // namespace

const TestCerts &test_certs()
{
    static Store store;
    static std::once_flag once;
    // Concurrent first callers wait here until the files are complete; later calls return the same
    // object.
    std::call_once(once, [] { make_all(store.certs); });
    return store.certs;
}

}  // namespace qn_test
