// Test certificates, made at test time with OpenSSL in memory and written
// as PEM files to a temporary directory that is removed at process exit.
// EC P-256 keys; everything is valid from now for one day.
#ifndef QN_TEST_SUPPORT_CERTS_H
#define QN_TEST_SUPPORT_CERTS_H

#include <string>

#include "support/peer.h"

namespace qn_test {

struct TestCerts {
    std::string dir;          // the temporary directory
    std::string ca_cert;      // trusted test CA
    std::string server_cert;  // for localhost, 127.0.0.1 and ::1, signed by ca_cert
    std::string server_key;
    std::string other_ca_cert;    // an unrelated CA, which signed nothing used here
    std::string wrong_name_cert;  // for "wrong.example" only, signed by ca_cert
    std::string wrong_name_key;
    std::string client_cert;  // client certificate, CN "quilan-test-client", signed by ca_cert
    std::string client_key;   // its key, not encrypted
    std::string client_key_encrypted;  // the same key, encrypted with client_key_pass
    std::string client_key_pass;
    std::string client_combined;  // client certificate and key in one file
};

// Made once per process on first use; aborts the test run when OpenSSL fails.
const TestCerts &test_certs();

// o for a TLS peer with the server certificate (for localhost, 127.0.0.1
// and ::1), or with the one for "wrong.example".
inline PeerOptions with_tls(PeerOptions o, bool wrong_name = false)
{
    o.tls = true;
    o.cert_file = wrong_name ? test_certs().wrong_name_cert : test_certs().server_cert;
    o.key_file = wrong_name ? test_certs().wrong_name_key : test_certs().server_key;
    return o;
}

}  // namespace qn_test

#endif
