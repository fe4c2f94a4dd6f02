// Server-side TLS context: a given PEM certificate and key, or a
// self-signed certificate made in memory at start-up.
#ifndef QN_SERVE_TLS_CONTEXT_H
#define QN_SERVE_TLS_CONTEXT_H

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace serve {

struct ctx_free {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
using tls_context = std::unique_ptr<SSL_CTX, ctx_free>;

// A new server context, or null with a message written to standard error:
// TLS 1.2 with ECDHE and AES-GCM or ChaCha20-Poly1305 suites only, in the
// server's order, and TLS 1.3; no renegotiation or compression. Empty file
// names use a self-signed certificate for "localhost", 127.0.0.1 and ::1,
// the same one for every context of the process.
SSL_CTX *tls_server_context(const std::string &cert_file, const std::string &key_file);

}  // namespace serve

#endif
