// A handle's call deadline and largest reply size, over HTTP, HTTPS, QLP
// and QLP-S: replies dripped byte by byte end at the deadline, replies that
// never end or announce too much stop at the size, a kept connection is
// dropped after either, and under a deadline alone a fast endless reply
// runs in bounded memory.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client_test_util.h"
#include "client/client_internal.h"
#include "platform/sanitizer.h"
#include "quilan/client.h"
#include "quilan/results.h"
#include "support/certs.h"
#include "support/child.h"
#include "support/peer.h"
#include "support/clock.h"
#include "support/replies.h"

namespace {

using qn_test::CallOutcome;
using qn_test::Conn;
using qn_test::Peer;
using qn_test::PeerOptions;
using qn_test::timed_call;

constexpr int kDeadlineMs = 300;
// How long past the deadline a call may take to come back (sanitizer
// builds on a loaded machine).
constexpr long kSlackMs = 700;
constexpr long kLimit = 64 * 1024;

const std::string kDoc =
    "<?xml version='1.0'?><quilan><results status='passed'><n>7</n></results></quilan>";

enum class Path {
    http,
    https,
    qlp,
    qlps
};

bool is_qlp(Path p) { return p == Path::qlp || p == Path::qlps; }
bool is_tls(Path p) { return p == Path::https || p == Path::qlps; }
const char *prefix(Path p) { return is_qlp(p) ? "QLP" : "HTTP POST"; }

// A handle for the peer's port whose per-read time-out (2 s) is far longer
// than the deadline, so that only the bounds under test can end a call.
qn_server_t *handle(Path p, uint16_t port, int deadline_ms, long max_reply)
{
    qn_server_t *s = qn_server_open("127.0.0.1", 1, 21);
    if (is_qlp(p)) {
        EXPECT_TRUE(qn_server_set_transport_type(
            s, p == Path::qlps ? QN_SERVER_TRANSPORT_QLPS : QN_SERVER_TRANSPORT_QLP, nullptr));
        EXPECT_TRUE(qn_server_set_port(s, port));
    } else {
        EXPECT_TRUE(qn_server_set_transport(
            s, p == Path::https ? QN_SERVER_TRANSPORT_HTTPS : QN_SERVER_TRANSPORT_HTTP, nullptr,
            port));
    }
    EXPECT_TRUE(qn_server_set_timeout(s, 2));
    EXPECT_TRUE(qn_server_set_admin_user(s, "root", "s3cret"));
    EXPECT_TRUE(qn_server_set_call_deadline(s, deadline_ms));
    EXPECT_TRUE(qn_server_set_max_reply_size(s, max_reply));
    return s;
}

void read_request(Conn &c, Path p)
{
    if (is_qlp(p))
        c.read_until("</quilan>");
    else
        c.read_request();
}

std::string ok_head(Path p, long length)
{
    return is_qlp(p) ? qn_test::qlp_head(length)
                     : qn_test::http_head(qn_test::content_length(length));
}

// Sends bytes one at a time, 50 ms apart, until the client hangs up.
void drip(Conn &c, const std::string &bytes)
{
    for (char ch : bytes) {
        if (!c.send(std::string(1, ch)))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Endless reply bytes that a streaming parser drops as they come: comments
// inside the result.
std::string padding(size_t n)
{
    std::string s;
    while (s.size() < n)
        s += "<!-- padding padding padding -->";
    return s;
}

// Sends the head, the start of a document and then padding in pieces
// (each wrapped by frame) until the client hangs up, at most for 5 s. The
// bound is time, not bytes: a client reads several GiB within a deadline.
void stream(Conn &c, const std::string &head, std::string (*frame)(const std::string &))
{
    if (!c.send(head + frame("<?xml version='1.0'?><quilan><results status='passed'>")))
        return;
    const std::string piece = frame(padding(16 * 1024));
    const int64_t t0 = qn_test::now_ms();
    while (qn_test::ms_since(t0) < 5000 && c.send(piece)) {}
}

std::string as_is(const std::string &s) { return s; }

using qn_test::Library;

class CallBounds : public Library {};

TEST_F(CallBounds, SettingsAreOffUntilSetAndRefuseNegativeValues)
{
    qn_server_t *s = qn_server_open("127.0.0.1", 1, 21);
    EXPECT_EQ(qn_server_get_call_deadline(s), 0);
    EXPECT_EQ(qn_server_get_max_reply_size(s), 0);
    EXPECT_TRUE(qn_server_set_call_deadline(s, 250));
    EXPECT_TRUE(qn_server_set_max_reply_size(s, 1L << 20));
    errno = 0;
    EXPECT_FALSE(qn_server_set_call_deadline(s, -1));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(qn_server_set_max_reply_size(s, -1));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qn_server_get_call_deadline(s), 250);
    EXPECT_EQ(qn_server_get_max_reply_size(s), 1L << 20);
    qn_server_close(s);
    EXPECT_FALSE(qn_server_set_call_deadline(nullptr, 1));
    EXPECT_FALSE(qn_server_set_max_reply_size(nullptr, 1));
}

// Every path, with the server pacing its reply head, its body, or its TLS
// handshake slower than the deadline allows: each call ends at the
// deadline, whatever the per-read time-out.
TEST_F(CallBounds, DrippedRepliesEndAtTheDeadline)
{
    struct Case {
        std::string name;
        Path path;
        Peer::Script script;
        bool tls_peer;
    };
    std::vector<Case> cases;
    for (Path p : {Path::http, Path::https, Path::qlp, Path::qlps}) {
        const std::string name = prefix(p) + std::string(is_tls(p) ? " over TLS" : "");
        cases.push_back({name + ": head", p,
                         [p](Conn &c) {
                             read_request(c, p);
                             drip(c, ok_head(p, long(kDoc.size())) + kDoc);
                         },
                         is_tls(p)});
        cases.push_back({name + ": body", p,
                         [p](Conn &c) {
                             read_request(c, p);
                             if (c.send(ok_head(p, long(kDoc.size()))))
                                 drip(c, kDoc);
                         },
                         is_tls(p)});
        if (is_tls(p))
            // A plain peer never answers the TLS hello.
            cases.push_back({name + ": handshake", p, [](Conn &c) { c.read_to_eof(); }, false});
    }
    struct Run {
        CallOutcome o;
        bool peer_done = false;
    };
    std::vector<Run> runs(cases.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); ++i)
        threads.emplace_back([&, i] {
            PeerOptions po;
            if (cases[i].tls_peer)
                po = qn_test::with_tls(po);
            Peer peer(cases[i].script, po);
            // A size limit set as well does not change how a drip ends.
            qn_server_t *s = handle(cases[i].path, peer.port(), kDeadlineMs, kLimit);
            runs[i].o = timed_call(s);
            qn_server_close(s);
            runs[i].peer_done = peer.wait_done();
        });
    for (std::thread &t : threads)
        t.join();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const CallOutcome &o = runs[i].o;
        EXPECT_FALSE(o.passed);
        EXPECT_EQ(o.err, QN_API_ERR_TIMED_OUT);
        EXPECT_EQ(o.reason,
                  std::string(prefix(cases[i].path)) + " - Call deadline of 300 ms passed.");
        EXPECT_GE(o.elapsed_ms, kDeadlineMs - 5);
        EXPECT_LT(o.elapsed_ms, kDeadlineMs + kSlackMs);
        EXPECT_TRUE(runs[i].peer_done);
    }
}

// Replies that announce or bring more than the largest reply size stop
// there, long before the deadline; replies right at the size pass. Chunk
// framing counts as part of the body.
TEST_F(CallBounds, RepliesPastTheLargestSizeStopThere)
{
    const std::string chunked_head = qn_test::http_chunked_head();
    const std::string eof_head = qn_test::http_head();
    const std::string wire_chunked = qn_test::chunked_body(kDoc);
    struct Case {
        const char *name;
        Path path;
        Peer::Script script;
        long limit;
        bool passes;
    } cases[] = {
        {"1 GiB announced", Path::http,
         [](Conn &c) {
             read_request(c, Path::http);
             stream(c, ok_head(Path::http, 1L << 30), as_is);
         },
         kLimit, false},
        {"no length, endless", Path::http,
         [&](Conn &c) {
             read_request(c, Path::http);
             stream(c, eof_head, as_is);
         },
         kLimit, false},
        {"chunked, endless small chunks", Path::http,
         [&](Conn &c) {
             read_request(c, Path::http);
             stream(c, chunked_head, qn_test::chunk);
         },
         kLimit, false},
        {"chunked, one chunk of almost 2 GiB", Path::http,
         [&](Conn &c) {
             read_request(c, Path::http);
             stream(c, chunked_head + "7ffffff0\r\n", as_is);
         },
         kLimit, false},
        {"session, 1 GiB announced", Path::qlp,
         [](Conn &c) {
             read_request(c, Path::qlp);
             stream(c, ok_head(Path::qlp, 1L << 30), as_is);
         },
         kLimit, false},
        {"session, negative length, endless", Path::qlp,
         [](Conn &c) {
             read_request(c, Path::qlp);
             stream(c, ok_head(Path::qlp, -1), as_is);
         },
         kLimit, false},
        {"length at the size", Path::http,
         Peer::reply(ok_head(Path::http, long(kDoc.size())) + kDoc), long(kDoc.size()), true},
        {"length one over", Path::http, Peer::reply(ok_head(Path::http, long(kDoc.size())) + kDoc),
         long(kDoc.size()) - 1, false},
        {"to the end of stream, at the size", Path::http, Peer::reply(eof_head + kDoc),
         long(kDoc.size()), true},
        {"to the end of stream, one over", Path::http, Peer::reply(eof_head + kDoc),
         long(kDoc.size()) - 1, false},
        {"chunked, framing at the size", Path::http, Peer::reply(chunked_head + wire_chunked),
         long(wire_chunked.size()), true},
        {"chunked, framing one over", Path::http, Peer::reply(chunked_head + wire_chunked),
         long(wire_chunked.size()) - 1, false},
        {"session, length at the size", Path::qlp,
         [](Conn &c) {
             read_request(c, Path::qlp);
             c.send(ok_head(Path::qlp, long(kDoc.size())) + kDoc);
         },
         long(kDoc.size()), true},
        {"session, length one over", Path::qlp,
         [](Conn &c) {
             read_request(c, Path::qlp);
             c.send(ok_head(Path::qlp, long(kDoc.size())) + kDoc);
         },
         long(kDoc.size()) - 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.script);
        // A deadline set as well, far off: the size ends these calls.
        qn_server_t *s = handle(c.path, peer.port(), 5000, c.limit);
        const CallOutcome o = timed_call(s);
        qn_server_close(s);
        // The peer's stream ends as soon as the client has dropped the
        // connection.
        EXPECT_TRUE(peer.wait_done(2000));
        if (c.passes) {
            EXPECT_TRUE(o.passed) << o.err << " " << o.reason;
            continue;
        }
        EXPECT_FALSE(o.passed);
        EXPECT_EQ(o.err, QN_API_ERR_TOO_LARGE);
        EXPECT_EQ(o.reason, std::string(prefix(c.path)) + " - Reply larger than " +
                                std::to_string(c.limit) + " bytes.");
        EXPECT_LT(o.elapsed_ms, 1000);
    }
}

// A kept connection on which a call ran out of time or size is not kept.
TEST_F(CallBounds, KeptConnectionIsDroppedAfterEitherBound)
{
    struct Case {
        const char *name;
        Peer::Script script;
        int deadline_ms;
        long limit;
        int err;
    } cases[] = {
        {"deadline",
         [](Conn &c) {
             c.read_request();
             drip(c, ok_head(Path::http, long(kDoc.size())) + kDoc);
         },
         kDeadlineMs, 0, QN_API_ERR_TIMED_OUT},
        {"size", Peer::reply(ok_head(Path::http, 1L << 20) + padding(64 * 1024)), 0, kLimit,
         QN_API_ERR_TOO_LARGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.script);
        qn_server_t *s = handle(Path::http, peer.port(), c.deadline_ms, c.limit);
        ASSERT_TRUE(qn_server_set_server_type(s, QN_SERVER_TYPE_TRUVO));
        ASSERT_TRUE(qn_server_set_keep_alive(s, 1));
        const CallOutcome o = timed_call(s);
        EXPECT_EQ(o.err, c.err) << o.reason;
        EXPECT_EQ(s->sock, nullptr);
        qn_server_close(s);
    }
}

// With a deadline and no size limit, a reply that streams as fast as the
// loopback carries it runs in a child whose address space holds only 64
// MiB more than it uses: a body buffered anywhere on the way would not fit.
TEST_F(CallBounds, FastEndlessReplyUnderADeadlineRunsInBoundedMemory)
{
    if (QN_ASAN || QN_TSAN)
        GTEST_SKIP() << "sanitizers do not run under an address-space limit";
    const std::string chunked_head = qn_test::http_chunked_head();
    struct Case {
        const char *name;
        Path path;
        Peer::Script script;
    } cases[] = {
        {"no length", Path::http,
         [](Conn &c) {
             c.read_request();
             stream(c, qn_test::http_head(), as_is);
         }},
        {"one endless chunk", Path::http,
         [&](Conn &c) {
             c.read_request();
             stream(c, chunked_head + "7ffffff0\r\n", as_is);
         }},
        {"endless small chunks", Path::http,
         [&](Conn &c) {
             c.read_request();
             stream(c, chunked_head, qn_test::chunk);
         }},
        {"session, 1 GiB announced", Path::qlp,
         [](Conn &c) {
             read_request(c, Path::qlp);
             stream(c, ok_head(Path::qlp, 1L << 30), as_is);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.script);
        const uint16_t port = peer.port();
        EXPECT_TRUE(qn_test::passes_in_child([&] {
            const rlim_t cap = rlim_t(qn_test::status_kb("VmSize") + 64 * 1024) * 1024;
            const rlimit lim = {cap, cap};
            if (setrlimit(RLIMIT_AS, &lim) != 0)
                return false;
            qn_server_t *s = handle(c.path, port, kDeadlineMs, 0);
            const CallOutcome o = timed_call(s);
            return o.err == QN_API_ERR_TIMED_OUT && o.elapsed_ms < kDeadlineMs + kSlackMs;
        }));
        EXPECT_TRUE(peer.wait_done(2000));
    }
}

}  // namespace
