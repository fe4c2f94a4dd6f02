// Kept connections that the server closed while they were idle: the check
// before reuse (plain and TLS), the one resend of a request that a reused
// connection lost before any reply byte, the server's own idle time-out
// from its Keep-Alive header, and calls spaced past quilan-serve's idle
// time-out.
#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <string>

#include "client/client_internal.h"
#include "client_test_util.h"
#include "platform/ssock.h"
#include "platform/ssock_idle.h"
#include "quilan/client.h"
#include "quilan/results.h"
#include "support/serve.h"
#include "support/certs.h"
#include "support/peer.h"
#include "support/replies.h"

namespace {

using qn_test::Conn;
using qn_test::Event;
using qn_test::http_reply;
using qn_test::Peer;
using qn_test::PeerOptions;
using qn_test::quick;
using qn_test::Result;

const std::string kBody = "<?xml version='1.0' encoding='utf-8'?>"
                          "<quilan><results status=\"passed\"><n>7</n></results></quilan>";

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Whether fd has something to read (bytes, end of stream, a reset) within
// timeout_ms.
bool readable(int fd, int timeout_ms = 2000)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

ssock_t *connect_to(const Peer &peer, ssock_type_t type)
{
    addrinfo hints{}, *ai = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(peer.host().c_str(), std::to_string(peer.port()).c_str(), &hints, &ai) != 0)
        return nullptr;
    ssock_t *s = ssock_new_ipv6(type, 2000, ai);
    if (s && ssock_connect_ipv6_with_cert(s, ai, ai->ai_addrlen, nullptr) != 0) {
        ssock_delete(s);
        s = nullptr;
    }
    freeaddrinfo(ai);
    return s;
}

// A keep-alive handle (server type TRUVO) for the peer, with a user and a
// time-out of one second.
struct KeptHandle {
    qn_server_t *s;
    KeptHandle(const std::string &host, int port, qn_server_transport_t transport)
        : s(qn_server_open(host.c_str(), 1, 21))
    {
        EXPECT_EQ(qn_server_set_transport(s, transport, nullptr, port), 1);
        EXPECT_EQ(qn_server_set_server_type(s, QN_SERVER_TYPE_TRUVO), 1);
        EXPECT_EQ(qn_server_set_keep_alive(s, 1), 1);
        EXPECT_EQ(qn_server_set_timeout(s, 1), 1);
        EXPECT_EQ(qn_server_set_admin_user(s, qn_test::kAdminUser, qn_test::kAdminPassword), 1);
    }
    ~KeptHandle() { qn_server_close(s); }
    qn_elem_t *call(qn_elem_t *req = nullptr)
    {
        if (req == nullptr)
            req = qn_elem_new("server-version");
        qn_elem_t *r = qn_server_invoke_elem(s, req);
        qn_elem_free(req);
        return r;
    }
};

// ---- The check before reuse ---------------------------------------------

// What the server does to the idle connection before the client looks.
enum class idle_event {
    none,
    stray_bytes,
    left_in_read_ahead,
    half_close,
    reset
};

TEST(IdleCheck, OnlyAQuietOpenConnectionIsUsable)
{
    struct Case {
        const char *name;
        idle_event event;
        bool exchange_first;  // a request and its answer before the event
        bool usable;
    } cases[] = {
        // A TLS server sends its session tickets after the handshake: the
        // new TLS connection is readable without any data on it.
        {"quiet, nothing read yet", idle_event::none, false, true},
        {"quiet after an exchange", idle_event::none, true, true},
        {"a byte arrived", idle_event::stray_bytes, true, false},
        {"a byte left in the read-ahead", idle_event::left_in_read_ahead, true, false},
        {"closed for sending (FIN or close notify)", idle_event::half_close, true, false},
        {"reset", idle_event::reset, true, false},
    };
    for (bool tls : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(tls ? "TLS: " : "plain: ") + c.name);
            Event go, acted, finished;
            PeerOptions o = quick();
            if (tls)
                o = qn_test::with_tls(o);
            Peer peer(
                [&](Conn &conn) {
                    if (c.exchange_first && !(conn.read_bytes(4) && conn.send("pong")))
                        return;
                    go.wait();
                    switch (c.event) {
                        case idle_event::none: break;
                        case idle_event::stray_bytes: conn.send("X"); break;
                        case idle_event::left_in_read_ahead: conn.send("XY"); break;
                        case idle_event::half_close: conn.shutdown_write(); break;
                        case idle_event::reset: conn.reset(); break;
                    }
                    acted.set();
                    finished.wait();
                },
                o);
            ssock_t *s = connect_to(peer, tls ? SSOCK_TYPE_TLS : SSOCK_TYPE_PLAIN);
            ASSERT_NE(s, nullptr);
            if (c.exchange_first) {
                char pong[4];
                ASSERT_EQ(ssock_write(s, "ping", 4), 4);
                ASSERT_EQ(ssock_read(s, pong, sizeof pong), 4);
            }
            go.set();
            ASSERT_TRUE(acted.wait());
            if (c.event == idle_event::left_in_read_ahead) {
                char first = 0;
                ASSERT_EQ(ssock_read(s, &first, 1), 1);
                EXPECT_EQ(first, 'X');
            } else if (c.event != idle_event::none || (tls && !c.exchange_first)) {
                EXPECT_TRUE(readable(s->fd));
            } else {
                EXPECT_FALSE(readable(s->fd, 0));
            }
            errno = 1234;
            EXPECT_EQ(quilan::detail::ssock_idle_usable(s), c.usable);
            EXPECT_EQ(errno, 1234);
            // A usable connection still carries data: the check took none.
            if (c.usable) {
                EXPECT_EQ(ssock_write(s, "ping", 4), 4);
            }
            finished.set();
            ssock_delete(s);
        }
    }
}

// The server closes the kept connection (or leaves a stray byte on it)
// after its reply: the next call goes out on a new connection and passes.
// The half-closed connection would still have taken the request, and the
// server reads on: it must never see a second request there.
TEST(StaleConnection, ClosedKeptConnectionIsReplacedBeforeTheRequestIsSent)
{
    qn_test::start_library();
    struct Case {
        const char *name;
        idle_event event;
    } cases[] = {
        {"half-closed", idle_event::half_close},
        {"stray byte", idle_event::stray_bytes},
        {"reset", idle_event::reset},
    };
    for (bool tls : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(tls ? "TLS: " : "plain: ") + c.name);
            PeerOptions o = quick(2);
            if (tls)
                o = qn_test::with_tls(o);
            // The server acts once the first reply has been read: a reset
            // would otherwise throw away reply bytes not yet read.
            Event first_done;
            Peer peer(
                [&](Conn &conn) {
                    if (!conn.read_request() || !conn.send(http_reply(kBody)) || conn.index() > 0)
                        return;
                    first_done.wait();
                    switch (c.event) {
                        case idle_event::half_close: conn.shutdown_write(); break;
                        case idle_event::stray_bytes: conn.send("X"); break;
                        default: conn.reset(); return;
                    }
                    conn.read_to_eof();
                },
                o);
            KeptHandle h(peer.host(), peer.port(),
                         tls ? QN_SERVER_TRANSPORT_HTTPS : QN_SERVER_TRANSPORT_HTTP);
            Result first(h.call());
            first_done.set();
            ASSERT_TRUE(first.passed()) << first.reason();
            ASSERT_NE(h.s->sock, nullptr);
            ASSERT_TRUE(readable(h.s->sock->fd));
            Result second(h.call());
            EXPECT_TRUE(second.passed()) << second.reason();
            EXPECT_EQ(count(peer.request(0), "POST "), 1u);
            EXPECT_EQ(count(peer.request(1), "POST "), 1u);
        }
    }
}

// ---- One resend, and only before any reply byte -------------------------

TEST(StaleConnection, ResendOnlyOnAReusedConnectionThatGaveNoReplyByte)
{
    qn_test::start_library();
    using Script = std::function<void(Conn &)>;
    const Script reset = [](Conn &c) { c.reset(); };
    const Script close = [](Conn &c) { c.close(); };
    const Script answer = [](Conn &c) { c.send(http_reply(kBody)); };
    const Script part_of_head = [](Conn &c) { c.send(qn_test::kHttpOk + "Content-Le"); };
    const Script part_of_body = [](Conn &c) {
        c.send(qn_test::http_head(qn_test::content_length(500)) + "<quilan>");
    };
    struct Case {
        const char *name;
        bool reused;       // the tested call runs on a connection kept from a first call
        Script on_first;   // after reading the tested request on the first connection
        Script on_second;  // after reading it on a second connection
        bool passed;
        size_t connections;
    } cases[] = {
        {"reset after the request, again on the new connection", true, reset, reset, false, 2},
        {"closed after the request, answered on the new connection", true, close, answer, true, 2},
        {"part of the reply head, then closed", true, part_of_head, answer, false, 1},
        {"part of the reply body, then closed", true, part_of_body, answer, false, 1},
        {"reset on a connection opened by the call", false, reset, answer, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A third connection is never opened: the peer's wait for it is short.
        PeerOptions o = quick(3);
        o.timeout_ms = 300;
        Peer peer(
            [&](Conn &conn) {
                if (conn.index() == 0 && c.reused) {
                    if (!conn.read_request() || !conn.send(http_reply(kBody)))
                        return;
                }
                if (conn.read_request())
                    (conn.index() == 0 ? c.on_first : c.on_second)(conn);
            },
            o);
        KeptHandle h(peer.host(), peer.port(), QN_SERVER_TRANSPORT_HTTP);
        if (c.reused) {
            Result first(h.call());
            ASSERT_TRUE(first.passed()) << first.reason();
        }
        Result r(h.call());
        EXPECT_EQ(r.passed(), c.passed) << r.reason();
        if (!c.passed) {
            EXPECT_NE(r.eno(), 0);
        }
        EXPECT_EQ(peer.connections(), c.connections);
        EXPECT_EQ(count(peer.request(0), "POST "), c.reused ? 2u : 1u);
        if (c.connections > 1) {
            EXPECT_EQ(count(peer.request(1), "POST "), 1u);
        }
    }
}

// A reused connection that the server resets while the request is still
// being written (a request larger than the socket buffers) gets the
// request once more, whole, on a new connection.
TEST(StaleConnection, RequestWhoseWriteFailsGoesOutOnceMoreWhole)
{
    qn_test::start_library();
    const std::string data(16 << 20, 'd');
    Peer peer(
        [&](Conn &conn) {
            if (conn.index() == 0) {
                // Part of the second request, then the reset.
                if (conn.read_request() && conn.send(http_reply(kBody)) &&
                    conn.read_bytes(64 << 10))
                    conn.reset();
                return;
            }
            if (conn.read_request())
                conn.send(http_reply(kBody));
        },
        quick(2));
    KeptHandle h(peer.host(), peer.port(), QN_SERVER_TRANSPORT_HTTP);
    ASSERT_EQ(qn_server_set_timeout(h.s, 5), 1);
    Result first(h.call());
    ASSERT_TRUE(first.passed()) << first.reason();
    qn_elem_t *big = qn_elem_new("server-version");
    qn_child_add_string(big, "data", data.c_str());
    Result r(h.call(big));
    EXPECT_TRUE(r.passed()) << r.reason();
    const std::string second = peer.request(1);
    EXPECT_EQ(count(second, "POST "), 1u);
    EXPECT_NE(second.find(data), std::string::npos);
    EXPECT_LT(peer.request(0).size(), data.size());
}

// ---- The server's idle time-out ------------------------------------------

uint64_t g_now_ms = 0;
uint64_t test_clock() { return g_now_ms; }

TEST(StaleConnection, KeepAliveTimeoutShorterThanTheWindowEndsReuse)
{
    qn_test::start_library();
    quilan::detail::client_set_clock(test_clock);
    struct Case {
        const char *header;
        uint64_t gap_ms;
        bool reused;
    } cases[] = {
        {"Keep-Alive: timeout=2\r\n", 1999, true},
        {"Keep-Alive: max=5, timeout=2\r\n", 2000, false},
        {"keep-alive: TIMEOUT = 2\r\n", 2500, false},
        {"Keep-Alive: timeout=0\r\n", 1, false},
        {"Keep-Alive: timeout=60\r\n", 24999, true},
        {"Keep-Alive: max=5\r\n", 24999, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        Peer peer(
            [&](Conn &conn) {
                for (int i = 0; i < 2 && conn.read_request(); ++i)
                    conn.send(http_reply(kBody, c.header));
            },
            quick(2));
        {
            KeptHandle h(peer.host(), peer.port(), QN_SERVER_TRANSPORT_HTTP);
            g_now_ms = 1000;
            Result first(h.call());
            ASSERT_TRUE(first.passed()) << first.reason();
            g_now_ms = 1000 + c.gap_ms;
            Result second(h.call());
            EXPECT_TRUE(second.passed()) << second.reason();
        }
        EXPECT_EQ(count(peer.request(0), "POST "), c.reused ? 2u : 1u);
    }
    quilan::detail::client_set_clock(nullptr);
}

// Against quilan-serve, which closes kept connections idle for 150 ms:
// every call passes, each after the server closed the previous one's
// connection, over HTTP and HTTPS (the server verified).
TEST(StaleConnection, CallsSpacedPastTheServersIdleTimeoutAllPass)
{
    qn_test::start_library();
    const qn_test::TestCerts &certs = qn_test::test_certs();
    qn_test::Serve serve(
        {"--idle-timeout", "150", "--cert", certs.server_cert, "--key", certs.server_key});
    ASSERT_TRUE(serve.ok()) << serve.stderr_text();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
        KeptHandle h("127.0.0.1", serve.port(tls ? "https" : "http"),
                     tls ? QN_SERVER_TRANSPORT_HTTPS : QN_SERVER_TRANSPORT_HTTP);
        if (tls) {
            ASSERT_EQ(qn_server_set_server_cert_verification(h.s, 1), 1);
            ASSERT_EQ(qn_server_set_ca_certs(h.s, certs.ca_cert.c_str()), 1);
        }
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            Result r(h.call());
            ASSERT_TRUE(r.passed()) << r.reason();
            ASSERT_NE(h.s->sock, nullptr);
            // The server ends the idle connection.
            ASSERT_TRUE(readable(h.s->sock->fd, 3000));
        }
    }
}

}  // namespace
