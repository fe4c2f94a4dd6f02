// TLS of the client's connections: the client certificate is presented in
// the certificate style only, a handle builds one TLS context per set of
// settings (its files read once), and reconnects resume the last session,
// over HTTPS and QLP-S against scripted TLS peers and quilan-serve.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_internal.h"
#include "platform/ssock.h"
#include "quilan/client.h"
#include "quilan/results.h"
#include "support/serve.h"
#include "support/certs.h"
#include "support/peer.h"
#include "client_test_util.h"
#include "support/replies.h"

namespace {

using qn_test::Conn;
using qn_test::Peer;
using qn_test::PeerOptions;
using qn_test::Result;
using qn_test::test_certs;

const std::string kBody = "<?xml version='1.0' encoding='utf-8'?>"
                          "<quilan><results status=\"passed\"><n>7</n></results></quilan>";

// What the server saw of one connection.
struct Seen {
    std::string subject;  // the client certificate's subject, "" without one
    bool resumed;         // the handshake resumed an earlier session
};

// A TLS peer for up to n connections that asks for a client certificate
// (signed by the test CA), answers every request and records what it saw.
class TlsPeer {
public:
    TlsPeer(bool session, int n) : peer_(script(session), options(n)) {}
    uint16_t port() const { return peer_.port(); }
    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }

private:
    static PeerOptions options(int n)
    {
        PeerOptions o = qn_test::with_tls(qn_test::quick(n));
        o.request_client_cert = true;
        o.client_ca_file = test_certs().ca_cert;
        return o;
    }
    Peer::Script script(bool session)
    {
        return [this, session](Conn &c) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                seen_.push_back({c.peer_subject(), c.session_reused()});
            }
            const std::string reply =
                session ? qn_test::qlp_reply(kBody) : qn_test::http_reply(kBody);
            while (c.read_request() && c.send(reply) && !session) {}
        };
    }
    std::mutex mu_;
    std::vector<Seen> seen_;
    Peer peer_;
};

// A handle on 127.0.0.1:port over HTTPS or QLP-S in the given style, with
// the test client certificate and the server checked against the test CA.
qn_test::Handle tls_handle(qn_server_transport_t transport, qn_style_t style, uint16_t port,
                           const std::string &ca_file = test_certs().ca_cert)
{
    qn_test::Handle h(qn_server_open("127.0.0.1", 1, 21));
    qn_server_t *s = h.get();
    if (style == QN_STYLE_CERTIFICATE)
        qn_server_set_style(s, style);
    if (transport == QN_SERVER_TRANSPORT_QLPS) {
        EXPECT_EQ(qn_server_set_transport_type(s, transport, nullptr), 1);
        EXPECT_EQ(qn_server_set_port(s, port), 1);
    } else {
        EXPECT_EQ(qn_server_set_transport(s, transport, nullptr, port), 1);
    }
    EXPECT_EQ(qn_server_set_admin_user(s, "admin", "pw"), 1);
    EXPECT_EQ(qn_server_set_client_cert_and_key(s, test_certs().client_cert.c_str(),
                                                test_certs().client_key.c_str(), nullptr),
              1);
    EXPECT_EQ(qn_server_set_ca_certs(s, ca_file.c_str()), 1);
    EXPECT_EQ(qn_server_set_server_cert_verification(s, 1), 1);
    return h;
}

class ClientTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        qn_test::start_library();
        unsetenv("XMLDEBUG");
    }
};

TEST_F(ClientTls, ClientCertificateOnlyInTheCertificateStyle)
{
    const struct {
        const char *what;
        qn_server_transport_t transport;
        qn_style_t style;
        bool presented;
    } cases[] = {
        {"login-password over HTTPS", QN_SERVER_TRANSPORT_HTTPS, QN_STYLE_LOGIN_PASSWORD, false},
        {"session protocol over TLS", QN_SERVER_TRANSPORT_QLPS, QN_STYLE_QLP, false},
        {"certificate style", QN_SERVER_TRANSPORT_HTTPS, QN_STYLE_CERTIFICATE, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bool session = c.transport == QN_SERVER_TRANSPORT_QLPS;
        TlsPeer peer(session, 1);
        qn_test::Handle h = tls_handle(c.transport, c.style, peer.port());
        ASSERT_EQ(qn_server_get_style(h.get()), c.style);
        Result r(qn_test::call_example(h.get()));
        ASSERT_TRUE(r.passed()) << r.reason();
        const std::vector<Seen> seen = peer.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].subject.find("CN=quilan-test-client") != std::string::npos, c.presented)
            << seen[0].subject;
    }
}

TEST_F(ClientTls, ReconnectsResumeTheSessionUntilTheSettingsChange)
{
    for (qn_server_transport_t transport : {QN_SERVER_TRANSPORT_HTTPS, QN_SERVER_TRANSPORT_QLPS}) {
        const bool session = transport == QN_SERVER_TRANSPORT_QLPS;
        SCOPED_TRACE(session ? "QLP-S" : "HTTPS");
        TlsPeer peer(session, 4);
        // The certificate style: client certificate and every server check,
        // which a resumed session must not skip.
        qn_test::Handle h =
            tls_handle(transport, session ? QN_STYLE_QLP : QN_STYLE_CERTIFICATE, peer.port());
        quilan::detail::tls_client *first = nullptr;
        for (int i = 0; i < 3; ++i) {
            Result r(qn_test::call_example(h.get()));
            ASSERT_TRUE(r.passed()) << i << ": " << r.reason();
            ASSERT_NE(h.get()->tls, nullptr);
            if (i == 0)
                first = h.get()->tls;
            // One context for every connection under the same settings.
            EXPECT_EQ(h.get()->tls, first);
        }
        // Setting the CA file again builds a new context, without the
        // session of the old one.
        ASSERT_EQ(qn_server_set_ca_certs(h.get(), test_certs().ca_cert.c_str()), 1);
        Result r(qn_test::call_example(h.get()));
        ASSERT_TRUE(r.passed()) << r.reason();
        const std::vector<Seen> seen = peer.seen();
        ASSERT_EQ(seen.size(), 4u);
        const bool expected[] = {false, true, true, false};
        for (size_t i = 0; i < seen.size(); ++i)
            EXPECT_EQ(seen[i].resumed, expected[i]) << "connection " << i;
        if (!session) {
            EXPECT_NE(seen[3].subject.find("CN=quilan-test-client"), std::string::npos);
        }
    }
}

TEST_F(ClientTls, CertificateFilesAreReadOncePerSettings)
{
    namespace fs = std::filesystem;
    const std::string ca = qn_test::temp_dir() + "/ca-read-once.pem";
    fs::copy_file(test_certs().ca_cert, ca, fs::copy_options::overwrite_existing);
    TlsPeer peer(false, 3);
    qn_test::Handle h =
        tls_handle(QN_SERVER_TRANSPORT_HTTPS, QN_STYLE_LOGIN_PASSWORD, peer.port(), ca);
    {
        Result r(qn_test::call_example(h.get()));
        ASSERT_TRUE(r.passed()) << r.reason();
    }
    // Gone from the disk: the next connection still verifies with the
    // certificates loaded for the first.
    fs::remove(ca);
    {
        Result r(qn_test::call_example(h.get()));
        ASSERT_TRUE(r.passed()) << r.reason();
    }
    // Setting the file again reads it again.
    ASSERT_EQ(qn_server_set_ca_certs(h.get(), ca.c_str()), 1);
    Result r(qn_test::call_example(h.get()));
    EXPECT_FALSE(r.passed());
    EXPECT_EQ(r.eno(), EINVAL);
    EXPECT_EQ(r.reason().rfind("cannot load CA certificates from " + ca, 0), 0u) << r.reason();
    EXPECT_EQ(peer.seen().size(), 2u);
}

TEST_F(ClientTls, QuilanServeResumesAReconnectingHandle)
{
    qn_test::Serve server;
    ASSERT_TRUE(server.ok()) << server.stderr_text();
    qn_test::Handle h(qn_server_open("127.0.0.1", 1, 21));
    qn_server_t *s = h.get();
    ASSERT_EQ(qn_server_set_transport(s, QN_SERVER_TRANSPORT_HTTPS, nullptr, server.port("https")),
              1);
    ASSERT_EQ(qn_server_set_server_type(s, QN_SERVER_TYPE_TRUVO), 1);
    ASSERT_EQ(qn_server_set_admin_user(s, qn_test::kAdminUser, qn_test::kAdminPassword), 1);
    ASSERT_EQ(qn_server_set_keep_alive(s, 1), 1);
    for (int reused : {0, 1, 1}) {
        Result r(qn_server_invoke(s, "server-version", static_cast<char *>(nullptr)));
        ASSERT_TRUE(r.passed()) << r.reason();
        ASSERT_NE(s->sock, nullptr);
        EXPECT_EQ(SSL_session_reused(s->sock->ssl), reused);
        // The next call connects anew.
        qn_server_drop_connection(s);
    }
}

}  // namespace
