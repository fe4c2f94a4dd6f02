// The engine over HTTPS: its non-blocking handshakes give what the
// blocking call gives (verification, host names, a peer that never
// answers the handshake), and reconnects resume the handle's last session.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_test_util.h"
#include "multi_test_util.h"
#include "support/certs.h"
#include "support/peer.h"
#include "support/replies.h"

namespace {

using namespace qn_multi_test;
using qn_test::Conn;
using qn_test::Peer;
using qn_test::test_certs;

// Each table case sets up one peer, makes the same call blocking and through an engine on separate
// but identically configured handles, and requires equal outcomes plus the kind the table names.
// The last test instead makes its calls on one handle, because what it checks is state carried
// from call to call.
const std::string kBody = "<?xml version='1.0' encoding='utf-8'?>"
                          "<quilan><results status=\"passed\"><n>7</n></results></quilan>";

// ca is the client's trust store, so passing another CA makes a sound server certificate
// unverifiable without touching the peer. The client certificate and the login are set for either
// style; only the certificate style is set explicitly, and otherwise the handle keeps the style it
// was opened with.
qn_test::Handle https_handle(uint16_t port, const std::string &ca, qn_style_t style)
{
    qn_test::Handle h(qn_server_open("127.0.0.1", 1, 21));
    qn_server_t *s = h.get();
    if (style == QN_STYLE_CERTIFICATE)
        qn_server_set_style(s, style);
    EXPECT_EQ(qn_server_set_transport(s, QN_SERVER_TRANSPORT_HTTPS, nullptr, port), 1);
    EXPECT_EQ(qn_server_set_admin_user(s, "admin", "pw"), 1);
    EXPECT_EQ(qn_server_set_client_cert_and_key(s, test_certs().client_cert.c_str(),
                                                test_certs().client_key.c_str(), nullptr),
              1);
    EXPECT_EQ(qn_server_set_ca_certs(s, ca.c_str()), 1);
    EXPECT_EQ(qn_server_set_server_cert_verification(s, 1), 1);
    // One second is what ends the call against a peer that never answers the handshake.
    EXPECT_EQ(qn_server_set_timeout(s, 1), 1);
    return h;
}

class MultiTls : public qn_test::Library {};

TEST_F(MultiTls, HandshakesGiveWhatTheBlockingCallGives)
{
    // When the client rejects the certificate no request arrives, so nothing is sent.
    auto answer = [](Conn &c) {
        if (c.read_request())
            c.send(qn_test::http_reply(kBody));
    };
    // Reads the client's hello as plain bytes and returns only when the client gives up and
    // closes.
    auto silent = [](Conn &c) { c.read_to_eof(); };
    const struct {
        const char *name;
        Peer::Script script;
        bool tls;
        // Takes effect only when tls is set, since it is handed to with_tls; other_ca changes the
        // client's side instead.
        bool wrong_name;
        bool other_ca;
        qn_style_t style;
        qn_kind_t kind;  // of both calls
    } cases[] = {
        {"a verified server", answer, true, false, false, QN_STYLE_LOGIN_PASSWORD, QN_KIND_PASSED},
        {"the certificate style", answer, true, false, false, QN_STYLE_CERTIFICATE, QN_KIND_PASSED},
        {"a certificate for another name", answer, true, true, false, QN_STYLE_LOGIN_PASSWORD,
         QN_KIND_CERTIFICATE},
        {"a certificate of an unknown CA", answer, true, false, true, QN_STYLE_LOGIN_PASSWORD,
         QN_KIND_CERTIFICATE},
        {"a peer that never answers the handshake", silent, false, false, false,
         QN_STYLE_LOGIN_PASSWORD, QN_KIND_TIMED_OUT},
        {"a peer that speaks no TLS",
         [](Conn &c) {
             // Waiting for one byte makes sure the client has begun its handshake before the plain
             // text reaches it.
             c.read_bytes(1);
             c.send("HTTP/1.1 400 No\r\n\r\n");
         },
         false, false, false, QN_STYLE_LOGIN_PASSWORD, QN_KIND_TLS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qn_test::PeerOptions o = qn_test::quick(2);
        if (c.tls)
            o = qn_test::with_tls(o, c.wrong_name);
        Peer peer(c.script, o);
        const std::string ca = c.other_ca ? test_certs().other_ca_cert : test_certs().ca_cert;
        qn_test::Handle a = https_handle(peer.port(), ca, c.style);
        // A second handle keeps any session or connection left by the blocking call out of the
        // engine's call.
        qn_test::Handle b = https_handle(peer.port(), ca, c.style);
        const Outcome blocking = blocking_call(a.get());
        expect_same(blocking, engine_call(b.get()));
        // Equality alone would also hold if both calls went wrong in the same way, so the kind is
        // pinned too.
        EXPECT_EQ(blocking.kind, c.kind) << blocking.reason;
    }
}

TEST_F(MultiTls, SessionProtocolOverTls)
{
    auto answer = [](Conn &c) {
        if (c.read_request())
            c.send(qn_test::qlp_reply(kBody));
    };
    const struct {
        const char *name;
        bool other_ca;
        bool tls;
        qn_kind_t kind;
    } cases[] = {
        {"a verified server", false, true, QN_KIND_PASSED},
        {"a certificate of an unknown CA", true, true, QN_KIND_CERTIFICATE},
        {"a peer that never answers the handshake", false, false, QN_KIND_TIMED_OUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qn_test::PeerOptions o = qn_test::quick(2);
        if (c.tls)
            o = qn_test::with_tls(o);
        Peer peer(c.tls ? Peer::Script(answer) : Peer::Script([](Conn &k) { k.read_to_eof(); }), o);
        const std::string ca = c.other_ca ? test_certs().other_ca_cert : test_certs().ca_cert;
        Outcome out[2];
        // The first pass is the blocking call and the second the engine's, each on a fresh handle.
        for (Outcome &one : out) {
            qn_test::Handle h(qn_server_open("127.0.0.1", 1, 21));
            qn_server_t *s = h.get();
            ASSERT_EQ(qn_server_set_transport_type(s, QN_SERVER_TRANSPORT_QLPS, nullptr), 1);
            ASSERT_EQ(qn_server_set_port(s, peer.port()), 1);
            ASSERT_EQ(qn_server_set_admin_user(s, "admin", "pw"), 1);
            ASSERT_EQ(qn_server_set_ca_certs(s, ca.c_str()), 1);
            ASSERT_EQ(qn_server_set_server_cert_verification(s, 1), 1);
            ASSERT_EQ(qn_server_set_timeout(s, 1), 1);
            one = &one == &out[0] ? blocking_call(s) : engine_call(s);
        }
        EXPECT_EQ(out[0].kind, c.kind) << out[0].reason;
        expect_same(out[0], out[1]);
    }
}

TEST_F(MultiTls, ReconnectsResumeTheSession)
{
    // Declared before the peer, whose script refers to both, so they are destroyed after it.
    std::mutex mu;
    std::vector<bool> resumed;
    Peer peer(
        [&](Conn &c) {
            {
                // Held only for the push, not while waiting for the request.
                std::lock_guard<std::mutex> lock(mu);
                resumed.push_back(c.session_reused());
            }
            if (c.read_request())
                c.send(qn_test::http_reply(kBody));
        },
        qn_test::with_tls(qn_test::quick(3)));
    // One handle for all three calls: engine_call frees its engine each time, so a session can
    // survive only with the handle. Keep-alive is not enabled here, so each call connects anew.
    qn_test::Handle h = https_handle(peer.port(), test_certs().ca_cert, QN_STYLE_LOGIN_PASSWORD);
    for (int i = 0; i < 3; ++i) {
        const Outcome o = engine_call(h.get());
        EXPECT_EQ(o.kind, QN_KIND_PASSED) << i << ": " << o.reason;
    }
    // Waits for the peer to finish before its record is read.
    ASSERT_TRUE(peer.wait_done());
    std::lock_guard<std::mutex> lock(mu);
    // The first connection has no session to offer and makes a full handshake; the second and
    // third resume, so a resumed connection must leave a usable session too.
    EXPECT_EQ(resumed, (std::vector<bool>{false, true, true}));
}

}  // namespace
