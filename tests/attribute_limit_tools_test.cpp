// The attribute limit end to end on loopback: a peer whose reply has a
// start tag with 300,000 attributes ends quilan-invoke's and the library's
// calls at once, over HTTP (counted and chunked) and the session protocol;
// quilan-serve refuses such a request at once; quilan-admin reports a
// healthy host next to such a peer within its budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_test_util.h"
#include "platform/sanitizer.h"
#include "quilan/client.h"
#include "support/clock.h"
#include "support/peer.h"
#include "support/replies.h"
#include "support/serve.h"
#include "support/serve_requests.h"
#include "support/tags.h"

namespace {

using qn_test::Conn;
using qn_test::kAdminPassword;
using qn_test::kAdminUser;
using qn_test::Peer;
using qn_test::RunResult;

const std::string kRefusal = "Start tag with more than 4096 attributes";

using qn_test::reply_with_tag;

enum class Wire {
    counted,
    chunked,
    session
};

struct WireCase {
    const char *name;
    Wire wire;
};
const WireCase kWires[] = {
    {"HTTP, Content-Length", Wire::counted},
    {"HTTP, chunked", Wire::chunked},
    {"session protocol", Wire::session},
};

// A peer that reads one request and answers with doc over the wire.
Peer::Script answer(Wire wire, const std::string &doc)
{
    return [wire, doc](Conn &c) {
        if (wire == Wire::session) {
            c.read_until("</quilan>");
            c.send(qn_test::qlp_reply(doc));
            return;
        }
        c.read_request();
        c.send(wire == Wire::chunked
                   ? qn_test::http_chunked_reply(doc, {doc.size() / 3, doc.size() / 2})
                   : qn_test::http_reply(doc));
    };
}

std::string url_for(Wire wire, const Peer &peer)
{
    return std::string(wire == Wire::session ? "qlp" : "http") +
           "://127.0.0.1:" + std::to_string(peer.port());
}

TEST(AttributeLimitTools, InvokeEndsAtOnceOnAHugeTag)
{
    const std::string doc = reply_with_tag(300000);
    for (const WireCase &w : kWires) {
        SCOPED_TRACE(w.name);
        Peer peer(answer(w.wire, doc));
        const int64_t t0 = qn_test::now_ms();
        RunResult r = qn_test::run({qn_test::invoke_binary(), "-u", kAdminUser, "-T", "3",
                                    url_for(w.wire, peer), "server-version"},
                                   {std::string("QUILAN_PASSWORD=") + kAdminPassword}, 10000);
        EXPECT_LT(qn_test::ms_since(t0), 3500);
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.status == 8 || r.status == 28) << r.status << " " << r.err;
        EXPECT_NE(r.err.find(kRefusal), std::string::npos) << r.err;
        EXPECT_TRUE(peer.wait_done());
    }
}

// A reply of 20 MB of tags at the limit (each costs the XML library some
// milliseconds): the deadline, checked between the pushes, ends the call
// with a time-out in both clients.
TEST(AttributeLimitTools, DeadlineHoldsOverManyTagsAtTheLimit)
{
    std::string tag = "<r";
    for (int i = 0; i < 4096; ++i)
        tag += " a" + std::to_string(i) + "='v'";
    tag += "/>";
    std::string doc = "<?xml version='1.0'?><quilan><results status='passed'>";
    while (doc.size() < 20u * 1024 * 1024)
        doc += tag;
    doc += "</results></quilan>";
    // The deadline, and a push or two past it (more in the slower sanitizer
    // builds).
    const long bound_ms = QN_ASAN || QN_TSAN ? 2500 : 1500;
    const std::vector<std::string> env = {"QUILAN_USER", "NETRC",
                                          std::string("QUILAN_PASSWORD=") + kAdminPassword};
    for (const WireCase &w : kWires) {
        SCOPED_TRACE(w.name);
        Peer peer(answer(w.wire, doc));
        const int64_t t0 = qn_test::now_ms();
        RunResult r = qn_test::run({qn_test::invoke_binary(), "-u", kAdminUser, "-T", "1",
                                    url_for(w.wire, peer), "server-version"},
                                   env, 10000);
        EXPECT_LT(qn_test::ms_since(t0), bound_ms);
        EXPECT_EQ(r.status, 28) << r.err;
        EXPECT_TRUE(peer.wait_done());
    }
    Peer evil(answer(Wire::counted, doc));
    const std::string evil_host = "127.0.0.1:" + std::to_string(evil.port());
    const int64_t t0 = qn_test::now_ms();
    RunResult r = qn_test::run(
        {qn_test::admin_binary(), "-T", "1", "-u", kAdminUser, "-H", evil_host, "list"}, env,
        10000);
    EXPECT_LT(qn_test::ms_since(t0), bound_ms);
    EXPECT_EQ(r.status, 28) << r.out << r.err;
    EXPECT_TRUE(evil.wait_done());
}

using qn_test::Library;

qn_server_t *handle(Wire wire, uint16_t port)
{
    qn_server_t *s = qn_server_open("127.0.0.1", 1, 21);
    if (wire == Wire::session) {
        EXPECT_TRUE(qn_server_set_transport_type(s, QN_SERVER_TRANSPORT_QLP, nullptr));
        EXPECT_TRUE(qn_server_set_port(s, port));
    } else {
        EXPECT_TRUE(qn_server_set_transport(s, QN_SERVER_TRANSPORT_HTTP, nullptr, port));
    }
    EXPECT_TRUE(qn_server_set_timeout(s, 3));
    EXPECT_TRUE(qn_server_set_admin_user(s, "root", "s3cret"));
    return s;
}

// Through the library, on every wire: a tag at the limit passes, one past
// it fails the call as a bad reply with the limit's reason, and so does a
// huge one, at once; a limit set on the handle holds.
TEST_F(Library, CallsFailOnATagPastTheLimit)
{
    struct Case {
        const char *name;
        int attributes;
        int limit;  // 0: the default
        bool passes;
        std::string reason;
    } const cases[] = {
        {"at the limit", 4096, 0, true, ""},
        {"one past the limit", 4097, 0, false, "Parsing error in results: " + kRefusal},
        {"far past the limit", 300000, 0, false, "Parsing error in results: " + kRefusal},
        {"at a limit set", 20, 20, true, ""},
        {"past a limit set", 21, 20, false,
         "Parsing error in results: Start tag with more than 20 attributes"},
    };
    for (const WireCase &w : kWires)
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(w.name) + " / " + c.name);
            Peer peer(answer(w.wire, reply_with_tag(c.attributes)));
            qn_server_t *s = handle(w.wire, peer.port());
            EXPECT_TRUE(qn_server_set_max_attributes(s, c.limit));
            const qn_test::CallOutcome o = qn_test::timed_call(s);
            EXPECT_TRUE(o.got_result);
            EXPECT_EQ(o.passed, c.passes) << o.reason;
            if (!c.passes) {
                EXPECT_EQ(o.err, QN_API_ERR_GENERAL);
                EXPECT_EQ(o.reason, c.reason);
                EXPECT_EQ(qn_server_get_last_kind(s), QN_KIND_BAD_REPLY);
            }
            EXPECT_LT(o.elapsed_ms, 1000);
            qn_server_close(s);
            EXPECT_TRUE(peer.wait_done());
        }
}

// A deadline that passes while the reply's last bytes are parsed (a tag
// the XML library needs long for, under a limit raised for it) fails the
// call as a time-out, on every wire; it never passes.
TEST_F(Library, DeadlinePassedDuringTheParseIsATimeOut)
{
    const std::string doc = reply_with_tag(30000);
    for (const WireCase &w : kWires) {
        SCOPED_TRACE(w.name);
        Peer peer(answer(w.wire, doc));
        qn_server_t *s = handle(w.wire, peer.port());
        EXPECT_TRUE(qn_server_set_max_attributes(s, 100000));
        EXPECT_TRUE(qn_server_set_call_deadline(s, 100));
        const qn_test::CallOutcome o = qn_test::timed_call(s);
        EXPECT_TRUE(o.got_result);
        EXPECT_FALSE(o.passed);
        EXPECT_EQ(o.err, QN_API_ERR_TIMED_OUT);
        EXPECT_EQ(o.reason, std::string(w.wire == Wire::session ? "QLP" : "HTTP POST") +
                                " - Call deadline of 100 ms passed.");
        EXPECT_EQ(qn_server_get_last_kind(s), QN_KIND_TIMED_OUT);
        qn_server_close(s);
        EXPECT_TRUE(peer.wait_done());
    }
}

// A request document with a tag past the limit.
std::string request_with(int attributes)
{
    std::string tag = "<server-version";
    for (int i = 0; i < attributes; ++i)
        tag += " a" + std::to_string(i) + "='v'";
    return qn_test::api_doc(tag + "/>");
}

// quilan-serve answers a request with a tag past its limit (the default,
// or --max-attributes) with a failed result at once. Let into libxml2, the
// 300,000 attributes would cost minutes; the bound allows for a sanitizer
// build on a loaded machine.
TEST(AttributeLimitTools, ServeRefusesARequestPastTheLimitAtOnce)
{
    struct Case {
        std::vector<std::string> options;
        int attributes;
        std::string refusal;  // "" : not refused for its attributes
    } const cases[] = {
        {{}, 4096, ""},
        {{}, 4097, kRefusal},
        {{}, 300000, kRefusal},
        {{"--max-attributes", "10"}, 10, ""},
        {{"--max-attributes=10"}, 11, "Start tag with more than 10 attributes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes);
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--max-body", "8388608"});
        qn_test::Serve s(options);
        ASSERT_TRUE(s.ok()) << s.stderr_text();
        const int64_t t0 = qn_test::now_ms();
        const qn_test::CurlResult r = qn_test::curl_post(
            qn_test::url(s.port("http"), qn_test::kTruvoPath), request_with(c.attributes),
            std::string(kAdminUser) + ":" + kAdminPassword);
        EXPECT_LT(qn_test::ms_since(t0), (QN_ASAN || QN_TSAN) ? 4000 : 1000);
        EXPECT_EQ(r.code, 200) << r.body;
        if (c.refusal.empty()) {
            EXPECT_EQ(r.body.find("attributes"), std::string::npos) << r.body;
        } else {
            EXPECT_NE(r.body.find("status=\"failed\""), std::string::npos) << r.body;
            EXPECT_NE(r.body.find(c.refusal), std::string::npos) << r.body;
        }
        EXPECT_EQ(s.stop(), 0);
    }
}

// Over two hosts, one answering with a huge tag: the run ends within its
// budget, with the healthy host's line and the other host's failure, and
// the bad reply's exit status.
TEST(AttributeLimitTools, AdminReportsTheHealthyHostNextToAHugeTag)
{
    qn_test::Serve good;
    ASSERT_TRUE(good.ok()) << good.stderr_text();
    Peer evil(answer(Wire::counted, reply_with_tag(300000)));
    const std::string good_host = "127.0.0.1:" + std::to_string(good.port("http"));
    const std::string evil_host = "127.0.0.1:" + std::to_string(evil.port());
    const int64_t t0 = qn_test::now_ms();
    RunResult r = qn_test::run(
        {qn_test::admin_binary(), "-T", "3", "-u", kAdminUser, "-H", good_host, "-H", evil_host,
         "stats", "general", "boots"},
        {"QUILAN_USER", "NETRC", std::string("QUILAN_PASSWORD=") + kAdminPassword}, 10000);
    EXPECT_LT(qn_test::ms_since(t0), 3500);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.find(good_host + "\tOK\t"), 0u) << r.out << r.err;
    EXPECT_NE(r.out.find(evil_host + "\t"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_TRUE(evil.wait_done());
    EXPECT_EQ(good.stop(), 0);
}

}  // namespace
