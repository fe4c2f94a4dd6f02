// The non-blocking engine: each call gives what the blocking call gives on
// the same handle against the same peer; many calls in flight on one
// thread; cancel in every phase; an outer epoll loop on the engine's
// descriptor and time-out.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/epoll.h>

#include <gtest/gtest.h>

#include "client_test_util.h"
#include "multi_test_util.h"
#include "quilan/multi.h"
#include "support/fanout_peer.h"
#include "support/replies.h"
#include "client/client_internal.h"

namespace {

using namespace qn_multi_test;
using qn_test::Conn;
using qn_test::Peer;
using qn_test::quick;

const std::string kBody = "<?xml version='1.0' encoding='utf-8'?>"
                          "<quilan><results status=\"passed\"><n>7</n></results></quilan>";
const std::string kFailed = "<quilan><results status=\"failed\" errno=\"13005\" "
                            "reason=\"no such api\"/></quilan>";

qn_test::Handle http_handle(uint16_t port)
{
    qn_test::Handle h(qn_server_open("127.0.0.1", 1, 21));
    EXPECT_EQ(qn_server_set_transport(h.get(), QN_SERVER_TRANSPORT_HTTP, nullptr, port), 1);
    EXPECT_EQ(qn_server_set_admin_user(h.get(), "root", "s3cret"), 1);
    return h;
}

class Multi : public qn_test::Library {};

// A peer's script and the bounds of the handle that calls it.
struct Case {
    const char *name;
    Peer::Script script;
    int timeout_s = 0;
    int deadline_ms = 0;
    long max_reply = 0;
};

// Runs the case once blocking and once through the engine, each on a
// handle of its own (made by open for the peer's port), and compares them.
// A session connection never outlives its call either way.
void compare(const Case &c, qn_test::Handle (*open)(uint16_t))
{
    SCOPED_TRACE(c.name);
    Peer peer(c.script, quick(2));
    Outcome out[2];
    for (int run = 0; run < 2; ++run) {
        qn_test::Handle h = open(peer.port());
        if (c.timeout_s) {
            ASSERT_EQ(qn_server_set_timeout(h.get(), c.timeout_s), 1);
        }
        if (c.deadline_ms) {
            ASSERT_EQ(qn_server_set_call_deadline(h.get(), c.deadline_ms), 1);
        }
        if (c.max_reply) {
            ASSERT_EQ(qn_server_set_max_reply_size(h.get(), c.max_reply), 1);
        }
        out[run] = run == 0 ? blocking_call(h.get()) : engine_call(h.get());
        if (h.get()->style == QN_STYLE_QLP) {
            EXPECT_EQ(h.get()->sock, nullptr);
        }
    }
    expect_same(out[0], out[1]);
}

// Peers of the tables: one that answers with bytes once it has read the
// request, one that then says nothing, one that then hangs up.
auto answer(std::string bytes)
{
    return [bytes](Conn &c) {
        c.read_request();
        c.send(bytes);
    };
}
void read_and_wait(Conn &c)
{
    c.read_request();
    c.read_to_eof();
}
void read_and_close(Conn &c)
{
    c.read_request();
    c.close();
}

// Every case runs once blocking and once through the engine, each on a
// handle of its own against a peer that serves both the same way.
TEST_F(Multi, GivesWhatTheBlockingCallGives)
{
    const std::string head = qn_test::http_head();
    const Case cases[] = {
        {"a reply with a length", answer(qn_test::http_reply(kBody))},
        {"a chunked reply in pieces", answer(qn_test::http_chunked_reply(kBody, {1, 20, 60}))},
        {"a reply to the end of the stream", answer(head + kBody)},
        {"the server's failed results", answer(qn_test::http_reply(kFailed))},
        {"status 500", answer(qn_test::http_reply("", "", qn_test::http_status_line(500, "No")))},
        {"status 401", answer(qn_test::http_reply("", "", qn_test::http_status_line(401, "No")))},
        {"a malformed status line", answer("HTTP/1.1 abc\r\n\r\n")},
        {"a bad Content-Length", answer("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n")},
        {"a body cut short", answer(qn_test::http_head(qn_test::content_length(500)) + kBody)},
        {"a chunk with a bad terminator", answer(qn_test::http_chunked_head() + "5\r\n<quilXX")},
        {"a bad chunk size line", answer(qn_test::http_chunked_head() + "zz\r\n")},
        {"a chunked body cut short", answer(qn_test::http_chunked_head() + "40\r\n<quilan>")},
        {"closed before any byte", read_and_close},
        {"reset mid-body",
         [](Conn &c) {
             c.read_request();
             c.send(qn_test::http_head(qn_test::content_length(500)) + "<quilan>");
             c.reset();
         }},
        {"the reply too large by its length", answer(qn_test::http_reply(kBody)), 0, 0, 40},
        {"the reply too large to the end of the stream", answer(head + kBody), 0, 0, 40},
        {"the reply too large chunked", answer(qn_test::http_chunked_reply(kBody, {30})), 0, 0, 40},
        {"the head never comes: time-out", read_and_wait, 1},
        {"the body stalls: call deadline",
         [](Conn &c) {
             c.read_request();
             c.send(qn_test::http_head(qn_test::content_length(500)) + "<quilan>");
             c.read_to_eof();
         },
         0, 150},
    };
    for (const Case &c : cases)
        compare(c, http_handle);
}

qn_test::Handle qlp_handle(uint16_t port)
{
    qn_test::Handle h(qn_server_open("127.0.0.1", 1, 21));
    EXPECT_EQ(qn_server_set_transport_type(h.get(), QN_SERVER_TRANSPORT_QLP, nullptr), 1);
    EXPECT_EQ(qn_server_set_port(h.get(), port), 1);
    EXPECT_EQ(qn_server_set_admin_user(h.get(), "admin", "pw"), 1);
    return h;
}

TEST_F(Multi, SessionCallsGiveWhatTheBlockingCallGives)
{
    const Case cases[] = {
        {"a reply", answer(qn_test::qlp_reply(kBody))},
        {"the server's failed results", answer(qn_test::qlp_reply(kFailed))},
        {"status 500", answer("BRELIX-D/1.0 500\r\n\r\n")},
        {"a bad status line", answer("HELLO\r\n")},
        {"a bad length line", answer(qn_test::kQlpOk + "Length: 3\r\n\r\n")},
        {"a body cut short", answer(qn_test::qlp_head(500) + kBody)},
        {"closed before any byte", read_and_close},
        {"too large", answer(qn_test::qlp_reply(kBody)), 0, 0, 40},
        {"the head never comes: time-out", read_and_wait, 1},
        {"the body stalls: call deadline",
         [](Conn &c) {
             c.read_request();
             c.send(qn_test::qlp_head(500) + "<quilan>");
             c.read_to_eof();
         },
         0, 150},
    };
    for (const Case &c : cases)
        compare(c, qlp_handle);
    // Refused.
    qn_test::Handle a = qlp_handle(qn_test::closed_port());
    qn_test::Handle b = qlp_handle(qn_test::closed_port());
    expect_same(blocking_call(a.get()), engine_call(b.get(), false));
}

TEST_F(Multi, ConnectFailuresAsTheBlockingCall)
{
    // Refused on the one address; and a name that does not resolve.
    const uint16_t closed = qn_test::closed_port();
    for (int run = 0; run < 2; ++run) {
        qn_test::Handle a = http_handle(closed);
        qn_test::Handle b = http_handle(closed);
        expect_same(blocking_call(a.get()), engine_call(b.get(), false));
    }
    qn_test::Handle a(qn_server_open("no-such-host.invalid", 1, 21));
    qn_test::Handle b(qn_server_open("no-such-host.invalid", 1, 21));
    expect_same(blocking_call(a.get()), engine_call(b.get(), false));
}

TEST_F(Multi, LocalhostTriesEveryAddress)
{
    // "localhost" is ::1 first, then 127.0.0.1, where the peer listens.
    Peer peer(Peer::reply(qn_test::http_reply(kBody)), quick(2));
    qn_test::Handle a(qn_server_open("localhost", 1, 21));
    qn_test::Handle b(qn_server_open("localhost", 1, 21));
    ASSERT_EQ(qn_server_set_transport(a.get(), QN_SERVER_TRANSPORT_HTTP, nullptr, peer.port()), 1);
    ASSERT_EQ(qn_server_set_transport(b.get(), QN_SERVER_TRANSPORT_HTTP, nullptr, peer.port()), 1);
    const Outcome blocking = blocking_call(a.get());
    EXPECT_EQ(blocking.kind, QN_KIND_PASSED);
    expect_same(blocking, engine_call(b.get()));
}

TEST_F(Multi, KeepAliveReusesAndReplacesAClosedConnection)
{
    // Two calls on one connection; then the peer closes it while idle and
    // the third call finds it closed and opens a new one.
    Peer peer(
        [](Conn &c) {
            const int replies = c.index() == 0 ? 2 : 1;
            for (int i = 0; i < replies; ++i) {
                if (!c.read_request())
                    return;
                c.send(qn_test::http_reply(kBody));
            }
        },
        quick(2));
    qn_test::Handle h = http_handle(peer.port());
    ASSERT_EQ(qn_server_set_server_type(h.get(), QN_SERVER_TYPE_TRUVO), 1);
    ASSERT_EQ(qn_server_set_keep_alive(h.get(), 1), 1);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(engine_call(h.get()).kind, QN_KIND_PASSED);
    }
    EXPECT_TRUE(peer.wait_done());
    EXPECT_EQ(peer.connections(), 2u);
}

TEST_F(Multi, HandleInOneCallAtATime)
{
    qn_test::FanoutPeer peer(qn_test::http_reply(kBody), -1, 1, 3000);
    qn_test::Handle h = http_handle(peer.port());
    Engine e;
    qn_elem_t *req = qn_elem_new("example-api");
    qn_multi_call_t *k = qn_multi_add(e.m, h.get(), req, record, nullptr);
    ASSERT_NE(k, nullptr);
    errno = 0;
    EXPECT_EQ(qn_multi_add(e.m, h.get(), req, record, nullptr), nullptr);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(qn_multi_cancel(e.m, k), 1);
    EXPECT_EQ(qn_multi_cancel(e.m, k), 0);
    EXPECT_EQ(qn_multi_running(e.m), 0);
    qn_elem_free(req);
}

// Many calls on one thread: against a peer that answers after 50 ms and
// against one that never answers (the call deadline ends them).
TEST_F(Multi, ThousandCallsInFlightOnOneThread)
{
    constexpr int kCalls = 1000;
    qn_test::raise_open_files(2 * kCalls + 64);
    for (const int delay_ms : {50, -1}) {
        SCOPED_TRACE(delay_ms);
        qn_test::FanoutPeer peer(qn_test::http_reply(kBody), delay_ms, kCalls, 5000);
        std::vector<qn_test::Handle> handles;
        std::vector<Outcome> out(kCalls);
        Engine e;
        qn_elem_t *req = qn_elem_new("example-api");
        for (int i = 0; i < kCalls; ++i) {
            handles.push_back(http_handle(peer.port()));
            ASSERT_EQ(qn_server_set_call_deadline(handles.back().get(), 1500), 1);
            ASSERT_NE(qn_multi_add(e.m, handles.back().get(), req, record, &out[i]), nullptr);
        }
        EXPECT_EQ(qn_multi_running(e.m), kCalls);
        e.drain();
        const qn_kind_t want = delay_ms < 0 ? QN_KIND_TIMED_OUT : QN_KIND_PASSED;
        int matching = 0;
        for (const Outcome &o : out)
            matching += o.kind == want;
        EXPECT_EQ(matching, kCalls);
        if (delay_ms < 0) {
            EXPECT_EQ(out[0].reason, "HTTP POST - Call deadline of 1500 ms passed.");
        }
        qn_elem_free(req);
    }
}

// Cancel while connecting, sending, awaiting the head and reading the body:
// no completion, the handle free again, and the next call on it passes.
TEST_F(Multi, CancelInEachPhase)
{
    struct Phase {
        const char *name;
        std::function<bool(Conn &)> until;  // the peer's part before it stalls
    };
    const std::string big(256 * 1024, 'x');
    const Phase phases[] = {
        {"awaiting the head", [](Conn &c) { return c.read_request(); }},
        {"reading the body",
         [](Conn &c) {
             return c.read_request() &&
                    c.send(qn_test::http_head(qn_test::content_length(500)) + "<quilan>");
         }},
        {"sending", [](Conn &) { return true; }},  // reads nothing: a large request stalls
    };
    for (const Phase &p : phases) {
        SCOPED_TRACE(p.name);
        qn_test::Event reached;
        Peer peer(
            [&](Conn &c) {
                if (c.index() == 0) {
                    if (p.until(c))
                        reached.set();
                    c.read_to_eof();
                    return;
                }
                c.read_request();
                c.send(qn_test::http_reply(kBody));
            },
            quick(2));
        qn_test::Handle h = http_handle(peer.port());
        Engine e;
        qn_elem_t *req = qn_elem_new("example-api");
        if (std::string(p.name) == "sending")
            qn_elem_set_content(req, big.c_str());
        Outcome o;
        o.tree = "(no completion)";
        qn_multi_call_t *k = qn_multi_add(e.m, h.get(), req, record, &o);
        ASSERT_NE(k, nullptr);
        for (int i = 0; i < 50 && !reached.is_set(); ++i)
            qn_multi_run(e.m, 20);
        ASSERT_TRUE(reached.is_set());
        if (std::string(p.name) == "sending")
            qn_multi_run(e.m, 50);  // the request fills the socket buffers
        EXPECT_EQ(qn_multi_running(e.m), 1);
        EXPECT_EQ(qn_multi_cancel(e.m, k), 1);
        qn_multi_run(e.m, 0);
        EXPECT_EQ(o.tree, "(no completion)");
        qn_elem_free(req);
        EXPECT_EQ(engine_call(h.get()).kind, QN_KIND_PASSED);
    }
    // During a TLS handshake that the peer never answers (a listening
    // socket that accepts nothing: the kernel takes the connection and the
    // hello); and a call that completed (refused at once) but whose
    // completion was not yet due.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const uint16_t silent_port = ntohs(addr.sin_port);
    for (const bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "handshake" : "completed, not delivered");
        qn_test::Handle h = http_handle(tls ? silent_port : qn_test::closed_port());
        if (tls) {
            ASSERT_EQ(
                qn_server_set_transport(h.get(), QN_SERVER_TRANSPORT_HTTPS, nullptr, silent_port),
                1);
        }
        Engine e;
        qn_elem_t *req = qn_elem_new("example-api");
        Outcome o;
        o.tree = "(no completion)";
        qn_multi_call_t *k = qn_multi_add(e.m, h.get(), req, record, &o);
        ASSERT_NE(k, nullptr);
        if (tls) {
            qn_multi_run(e.m, 50);
            EXPECT_EQ(qn_multi_running(e.m), 1);
        }
        EXPECT_EQ(qn_multi_cancel(e.m, k), 1);
        EXPECT_EQ(qn_multi_running(e.m), 0);
        qn_multi_run(e.m, 0);
        EXPECT_EQ(o.tree, "(no completion)");
        // The handle is free for the next call.
        if (!tls) {
            EXPECT_NE(qn_multi_add(e.m, h.get(), req, nullptr, nullptr), nullptr);
            e.drain();
        }
        qn_elem_free(req);
    }
    close(listener);
}

TEST_F(Multi, KeptConnectionThatDiesGetsTheRequestOnceMore)
{
    // The first connection answers one request, takes the second and
    // closes without a byte of reply: the call goes out once more on a new
    // connection, as the blocking call's does.
    auto script = [](Conn &c) {
        if (c.index() % 2 == 0) {
            if (c.read_request())
                c.send(qn_test::http_reply(kBody));
            c.read_request();
            c.close();
            return;
        }
        if (c.read_request())
            c.send(qn_test::http_reply(kBody));
    };
    Outcome second[2];
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "blocking" : "engine");
        Peer peer(script, quick(2));
        qn_test::Handle h = http_handle(peer.port());
        ASSERT_EQ(qn_server_set_server_type(h.get(), QN_SERVER_TYPE_TRUVO), 1);
        ASSERT_EQ(qn_server_set_keep_alive(h.get(), 1), 1);
        const Outcome first = run == 0 ? blocking_call(h.get()) : engine_call(h.get());
        EXPECT_EQ(first.kind, QN_KIND_PASSED);
        second[run] = run == 0 ? blocking_call(h.get()) : engine_call(h.get());
        EXPECT_EQ(second[run].kind, QN_KIND_PASSED) << second[run].reason;
        EXPECT_TRUE(peer.wait_done());
        EXPECT_EQ(peer.connections(), 2u);
    }
    expect_same(second[0], second[1]);
}

// A program's own epoll loop: the engine's descriptor in its set, its
// time-out as the wait, qn_multi_run(m, 0) when either says so.
TEST_F(Multi, OuterEpollLoop)
{
    constexpr int kCalls = 20;
    qn_test::FanoutPeer answering(qn_test::http_reply(kBody), 30, kCalls, 5000);
    qn_test::FanoutPeer silent(qn_test::http_reply(kBody), -1, kCalls, 5000);
    std::vector<qn_test::Handle> handles;
    std::vector<Outcome> out(2 * kCalls);
    Engine e;
    qn_elem_t *req = qn_elem_new("example-api");
    for (int i = 0; i < 2 * kCalls; ++i) {
        handles.push_back(http_handle(i < kCalls ? answering.port() : silent.port()));
        ASSERT_EQ(qn_server_set_call_deadline(handles.back().get(), 300), 1);
        ASSERT_NE(qn_multi_add(e.m, handles.back().get(), req, record, &out[i]), nullptr);
    }
    const int outer = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(outer, 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ASSERT_EQ(epoll_ctl(outer, EPOLL_CTL_ADD, qn_multi_fd(e.m), &ev), 0);
    int rounds = 0, timed_out_waits = 0;
    while (qn_multi_running(e.m) > 0 && rounds++ < 2000) {
        const int t = qn_multi_timeout(e.m);
        ASSERT_LE(t, 300);
        epoll_event got;
        if (epoll_wait(outer, &got, 1, t) == 0)
            ++timed_out_waits;
        qn_multi_run(e.m, 0);
    }
    close(outer);
    EXPECT_EQ(qn_multi_running(e.m), 0);
    EXPECT_GT(timed_out_waits, 0);  // the silent calls ended by the time-out's wake-up
    for (int i = 0; i < 2 * kCalls; ++i)
        EXPECT_EQ(out[i].kind, i < kCalls ? QN_KIND_PASSED : QN_KIND_TIMED_OUT) << i;
    qn_elem_free(req);
}

}  // namespace
