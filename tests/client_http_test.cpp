// Invocation over HTTP and HTTPS against scripted loopback peers: the bytes
// on the wire, the URL per server type and family, keep-alive, reply
// framing, the debugging aids and every failure row.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <netinet/in.h>

#include "client/client_internal.h"
#include "client/transport.h"
#include "platform/support.h"
#include "quilan/client.h"
#include "quilan/reply.h"
#include "quilan/results.h"
#include "support/certs.h"
#include "support/child.h"
#include "support/peer.h"
#include "support/replies.h"
#include "client_test_util.h"

namespace {

using qn_test::Conn;
using qn_test::http_reply;
using qn_test::Peer;
using qn_test::PeerOptions;

// The value 7 in n is what the tests read back as proof that this document arrived and was parsed.
const std::string kBody = "<?xml version='1.0' encoding='utf-8'?>"
                          "<quilan><results status=\"passed\"><n>7</n></results></quilan>";

using qn_test::quick;
using qn_test::Result;

using qn_test::closed_port;

// The time in milliseconds as the client sees it. It moves only when a test writes it, so the age
// of a kept connection is exact and no test has to sleep.
uint64_t g_now_ms = 0;
uint64_t test_clock() { return g_now_ms; }

// A handle for host:port over HTTP, with an admin user, released at the end.
struct Handle {
    qn_server_t *s;
    Handle(const std::string &host, uint16_t port,
           qn_server_transport_t transport = QN_SERVER_TRANSPORT_HTTP)
        : s(qn_server_open(host.c_str(), 1, 21))
    {
        // EXPECT is used because Google Test's fatal assertions cannot be used in a constructor.
        EXPECT_EQ(qn_server_set_transport(s, transport, nullptr, port), 1);
        EXPECT_EQ(qn_server_set_admin_user(s, "root", "s3cret"), 1);
    }
    ~Handle() { qn_server_close(s); }
    // Sends one request with an empty element of the given name. The request is made and freed
    // here, while the reply belongs to the caller, who usually hands it to a Result.
    qn_elem_t *call(const char *api = "example-api")
    {
        qn_elem_t *req = qn_elem_new(api);
        // Sending puts the element inside a document of the client's own. The two checks below
        // make sure that it is free of that document again, since it is freed separately.
        qn_elem_t *r = qn_server_invoke_elem(s, req);
        // The request comes back detached from the wrapper.
        EXPECT_EQ(req->next, nullptr);
        EXPECT_EQ(req->attr, nullptr);
        qn_elem_free(req);
        return r;
    }
};

// Gives each test the hand-moved clock and an environment without debugging output.
class ClientHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A value set in the developer's shell would add text to standard error and change what
        // the debugging test sees.
        unsetenv("XMLDEBUG");
        // Starts above 0, because a last_time_used of 0 stands for no kept connection.
        g_now_ms = 1000;
        quilan::detail::client_set_clock(test_clock);
    }
    // Takes the test clock out again, so that later tests in the process do not run on a time that
    // stands still.
    void TearDown() override { quilan::detail::client_set_clock(nullptr); }
};

// Checks the request as the peer received it, piece by piece, and then what the call left in the
// handle.
TEST_F(ClientHttp, PostsDocumentWithBasicAuthAndParsesReply)
{
    Peer peer(Peer::reply(http_reply(kBody)), quick());
    Handle h(peer.host(), peer.port());
    Result r(h.call());
    ASSERT_TRUE(r.passed()) << r.reason();
    EXPECT_EQ(qn_child_get_int(r.e, "n", 0), 7);

    std::string got = peer.request(0);
    const std::string head_start =
        "POST /servlets/quilan.servlets.admin.XMLrequest_dorvan HTTP/1.1\r\n";
    // rfind with position 0 can match only at the start, so it serves as a "starts with" test.
    EXPECT_EQ(got.rfind(head_start, 0), 0u) << got;
    // "root:s3cret" in Base64.
    EXPECT_NE(got.find("Authorization: Basic cm9vdDpzM2NyZXQ=\r\n"), std::string::npos);
    EXPECT_NE(got.find("Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"),
              std::string::npos);
    size_t body_at = got.find("\r\n\r\n") + 4;
    std::string body = got.substr(body_at);
    // The expected length is counted from the body that arrived, so this holds only if the header
    // and the sent bytes agree.
    EXPECT_NE(got.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(body.rfind("<?xml version='1.0' encoding='utf-8' ?>\n"
                         "<!DOCTYPE quilan SYSTEM 'file:/etc/quilan_dorvan.dtd'>\n<quilan",
                         0),
              0u)
        << body;
    EXPECT_NE(body.find("<example-api/>"), std::string::npos);
    // The absence of these two headers is part of the expected format: adding either would fail
    // here.
    EXPECT_EQ(got.find("Content-Type"), std::string::npos);
    EXPECT_EQ(got.find("Connection:"), std::string::npos);
    // The IPv4 host switched the handle to the unbracketed format.
    EXPECT_STREQ(h.s->urlformat, qn_server_urlformat(QN_SERVER_TYPE_DORVAN, 0));
    // Without keep-alive no connection survives the call.
    EXPECT_EQ(h.s->sock, nullptr);
}

// The brackets depend on how the host is written, not on the address it leads to: both rows talk
// to an IPv6 peer, and only "::1" gets them.
TEST_F(ClientHttp, OnlyAnIpv6LiteralIsBracketedInTheUrl)
{
    // "localhost" reaches the server on ::1 first, and is still a name.
    const struct {
        const char *host;
        const char *host_field;
        bool bracketed;
    } cases[] = {
        {"::1", "[::1]", true},
        {"localhost", "localhost", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        PeerOptions o = quick();
        o.ipv6 = true;
        Peer peer(Peer::reply(http_reply(kBody)), o);
        Handle h(c.host, peer.port());
        // TRUVO has another path and document type than the default, so the test also covers a
        // second server type on the wire.
        ASSERT_EQ(qn_server_set_server_type(h.s, QN_SERVER_TYPE_TRUVO), 1);
        Result r(h.call());
        ASSERT_TRUE(r.passed()) << r.reason();
        std::string got = peer.request(0);
        EXPECT_EQ(got.rfind("POST /apis/XMLrequest HTTP/1.1\r\n", 0), 0u) << got;
        EXPECT_NE(got.find(std::string("Host: ") + c.host_field + ":" +
                           std::to_string(peer.port()) + "\r\n"),
                  std::string::npos)
            << got;
        EXPECT_NE(got.find("file:/etc/quilan_truvo.dtd"), std::string::npos);
        // The layout chosen during the call stays in the handle. The bool becomes the 1 or 0 that
        // asks for the format with or without brackets.
        EXPECT_STREQ(h.s->urlformat, qn_server_urlformat(QN_SERVER_TYPE_TRUVO, c.bracketed));
    }
}

// 401 and 407 share the number 13002 and differ in their reason, while 404 and a status without
// its own text give 13011. In the last case the status goes into the reason, as with 418.
TEST_F(ClientHttp, HttpStatusOtherThan200FailsWithItsReason)
{
    struct Case {
        const char *status_line;
        int eno;
        const char *reason;
    };
    const Case cases[] = {
        {"HTTP/1.1 401 Unauthorized", 13002, "HTTP POST - Authorization failed"},
        {"HTTP/1.1 407 Proxy", 13002, "HTTP POST - Proxy authentication required"},
        {"HTTP/1.1 404 Not Found", 13011, "HTTP POST - URL not found"},
        {"HTTP/1.1 418 Teapot", 13011, "HTTP POST - failed, status code = 418"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status_line);
        // The length of 0 makes the refusal a complete reply, so the status alone decides the
        // result.
        Peer peer(Peer::reply(std::string(c.status_line) + "\r\nContent-Length: 0\r\n\r\n"),
                  quick());
        Handle h(peer.host(), peer.port());
        Result r(h.call());
        EXPECT_FALSE(r.passed());
        EXPECT_EQ(r.eno(), c.eno);
        EXPECT_EQ(r.reason(), c.reason);
    }
}

TEST_F(ClientHttp, LocalFailuresBeforeAnyReply)
{
    // Unknown host: nothing is sent.
    {
        // Names under .invalid are reserved and never resolve, so this case needs no particular
        // network.
        Handle h("no-such-host.invalid", 80);
        Result r(h.call());
        EXPECT_EQ(r.eno(), 13011);
        EXPECT_EQ(r.reason(), "unknown address format.");
    }
    // Refused connection: the negated opener result.
    {
        // With no listener on the port the system refuses at once, and its error number appears
        // both as the number and inside the text.
        Handle h("127.0.0.1", closed_port());
        Result r(h.call());
        EXPECT_EQ(r.eno(), ECONNREFUSED);
        EXPECT_EQ(r.reason(), "Can't connect to host (err=" + std::to_string(ECONNREFUSED) + ").");
    }
}

TEST_F(ClientHttp, HostsequivWithoutPrivilegeFailsWithPermissionReason)
{
    // The check returns a bool because it may run in a child process, where a failed EXPECT would
    // not reach this one. The closed port helps too: a call that got as far as connecting would
    // report ECONNREFUSED, not 1.
    auto check = [] {
        Handle h("127.0.0.1", closed_port());
        qn_server_set_style(h.s, QN_STYLE_HOSTSEQUIV);
        Result r(h.call());
        return r.eno() == 1 &&
               r.reason() == "No permission to use 'hostsequiv' authentication, must be root.";
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }
    // As root, run the call in a child that has given up the privilege.
    EXPECT_TRUE(qn_test::passes_in_child(
        [&] { return setgid(65534) == 0 && setuid(65534) == 0 && check(); }));
}

// Puts a line break into the user name, the password and the host in turn. Such a text would
// otherwise end its header line and start another one.
TEST_F(ClientHttp, LineBreakInCredentialsOrHostIsRefusedBeforeSending)
{
    struct Case {
        const char *host;
        const char *user;
        const char *password;
    };
    const Case cases[] = {
        {"127.0.0.1", "root\r\nX-Injected: 1", "pw"},
        {"127.0.0.1", "root", "pw\nX-Injected: 1"},
        {"127.0.0.1\r\nX-Injected: 1", "root", "pw"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        PeerOptions o = quick();
        // The peer waits here for a connection that must not come, so a short limit keeps the test
        // quick.
        o.timeout_ms = 300;
        Peer peer(Peer::reply(http_reply(kBody)), o);
        Handle h(c.host, peer.port());
        // The setter stores the texts with their line breaks and reports success. The refusal
        // comes only when the request is sent.
        ASSERT_EQ(qn_server_set_admin_user(h.s, c.user, c.password), 1);
        // The transport itself refuses, whatever the dispatch checked.
        qn_elem_t *req = qn_elem_new("example-api");
        Result r(qn_server_invoke_elem_http(h.s, req));
        qn_elem_free(req);
        EXPECT_FALSE(r.passed());
        EXPECT_EQ(r.eno(), 13001);
        EXPECT_NE(r.reason().find("line break"), std::string::npos) << r.reason();
        // The count of connections is final only after the peer has finished. Zero means that the
        // client refused before connecting, not just before writing.
        ASSERT_TRUE(peer.wait_done());
        EXPECT_EQ(peer.connections(), 0u);
    }
}

// Serves up to `n` requests on each connection, answering each at once.
Peer::Script serve_requests(int n, std::string reply)
{
    // The reply is captured by value because the script runs after this function has returned. It
    // ends early when no further request comes or when sending fails.
    return [n, reply](Conn &c) {
        for (int k = 0; k < n; k++) {
            if (!c.read_request() || !c.send(reply))
                return;
        }
    };
}

// Used to count the requests a peer got on one connection, with "POST " as the mark of each.
size_t count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

// A kept connection is used again only when it is younger than 25000 ms: 24999 still passes, 25000
// does not.
TEST_F(ClientHttp, KeepAliveReusesConnectionWithinWindowOnly)
{
    struct Case {
        uint64_t gap_ms;
        bool reused;
    };
    const Case cases[] = {{10000, true}, {24999, true}, {25000, false}, {30000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gap_ms);
        Peer peer(serve_requests(2, http_reply(kBody)), quick(2));
        {
            // The inner block closes the handle before the peer's record is read. In the rows
            // without reuse the peer waits for another request on the second connection, and this
            // close ends that wait.
            Handle h(peer.host(), peer.port());
            ASSERT_EQ(qn_server_set_server_type(h.s, QN_SERVER_TYPE_TRUVO), 1);
            ASSERT_EQ(qn_server_set_keep_alive(h.s, 1), 1);
            // The peer serves one connection at a time: a stale connection
            // left open would make the second call time out.
            ASSERT_EQ(qn_server_set_timeout(h.s, 1), 1);
            g_now_ms = 1000;
            EXPECT_TRUE(Result(h.call()).passed());
            // Checked only for null. Comparing it with the second connection would prove little,
            // since a new object may get the old address. The requests counted per connection
            // below settle it.
            ssock_t *first = h.s->sock;
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(h.s->last_time_used, 1000u);
            // In the second row the clock goes from 1000 to 25999, an age of 24999. In the third
            // it reaches 26000, an age of exactly 25000, and a new connection is opened.
            g_now_ms = 1000 + c.gap_ms;
            EXPECT_TRUE(Result(h.call()).passed());
            // The time is renewed by each call, so the window runs from the last use and not from
            // the opening.
            EXPECT_EQ(h.s->last_time_used, g_now_ms);
            ASSERT_NE(h.s->sock, nullptr);
        }
        if (c.reused) {
            // Both requests are in the record of connection 0, which shows that the second call
            // opened no other.
            EXPECT_EQ(count(peer.request(0), "POST "), 2u);
        } else {
            EXPECT_EQ(count(peer.request(0), "POST "), 1u);
            EXPECT_EQ(count(peer.request(1), "POST "), 1u);
        }
    }
}

// After a 401 the connection is worth keeping, since the caller may try again with other
// credentials. After a 404 it is closed.
TEST_F(ClientHttp, KeepAliveKeepsConnectionAfterAuthFailureOnly)
{
    struct Case {
        const char *first_reply;
        bool kept;
    };
    const std::string unauthorized = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
    const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    const Case cases[] = {{unauthorized.c_str(), true}, {not_found.c_str(), false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first_reply);
        Peer peer(serve_requests(1, c.first_reply), quick());
        Handle h(peer.host(), peer.port());
        ASSERT_EQ(qn_server_set_server_type(h.s, QN_SERVER_TYPE_TRUVO), 1);
        ASSERT_EQ(qn_server_set_keep_alive(h.s, 1), 1);
        EXPECT_FALSE(Result(h.call()).passed());
        // The connection and its time must agree: both set or both cleared.
        EXPECT_EQ(h.s->sock != nullptr, c.kept);
        EXPECT_EQ(h.s->last_time_used != 0, c.kept);
    }
}

// The refusal's headers and body are read off the kept connection, so the
// next call on it gets its own reply and not the rest of the 401.
TEST_F(ClientHttp, KeptConnectionAfterAuthFailureServesTheNextCall)
{
    // The six bytes of "denied" match the announced length. Left unread, they would stand at the
    // front of the next reply.
    const std::string refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\n\r\ndenied";
    const std::string ok = http_reply(kBody);
    Peer peer(
        [&](Conn &c) {
            // The second read is on the same connection, so the good reply goes out only if the
            // client really uses it again.
            if (c.read_request() && c.send(refusal) && c.read_request())
                c.send(ok);
        },
        quick());
    Handle h(peer.host(), peer.port());
    ASSERT_EQ(qn_server_set_server_type(h.s, QN_SERVER_TYPE_TRUVO), 1);
    ASSERT_EQ(qn_server_set_keep_alive(h.s, 1), 1);
    // If the client opened a second connection instead, this peer would not answer it, and the
    // limit of one second turns the wait into a failure.
    ASSERT_EQ(qn_server_set_timeout(h.s, 1), 1);
    Result denied(h.call());
    EXPECT_EQ(qn_results_errno(denied.e), 13002);
    Result second(h.call());
    EXPECT_TRUE(second.passed()) << second.reason();
    EXPECT_EQ(count(peer.request(0), "POST "), 2u);
}

// A reply that announces the end of the connection ends its keeping: the
// next call opens a new connection instead of failing on the closed one.
TEST_F(ClientHttp, KeptConnectionEndsWhenTheReplySaysClose)
{
    // The second header shows that "close" counts anywhere in the list, in any case, and also next
    // to Keep-Alive.
    for (const char *header : {"Connection: close\r\n", "Connection: Keep-Alive, CLOSE\r\n"}) {
        SCOPED_TRACE(header);
        // The peer serves one request per connection, so a client that tried to use the first one
        // again would get no answer to its second call.
        Peer peer(serve_requests(1, http_reply(kBody, header)), quick(2));
        Handle h(peer.host(), peer.port());
        ASSERT_EQ(qn_server_set_server_type(h.s, QN_SERVER_TYPE_TRUVO), 1);
        ASSERT_EQ(qn_server_set_keep_alive(h.s, 1), 1);
        ASSERT_EQ(qn_server_set_timeout(h.s, 1), 1);
        EXPECT_TRUE(Result(h.call()).passed());
        EXPECT_EQ(h.s->sock, nullptr);
        Result second(h.call());
        EXPECT_TRUE(second.passed()) << second.reason();
        EXPECT_EQ(count(peer.request(0), "POST "), 1u);
        EXPECT_EQ(count(peer.request(1), "POST "), 1u);
    }
}

// Reads bodies that come without a length, in the two ways their end can be known.
TEST_F(ClientHttp, ReplyFramingByChunksOrToEndOfStream)
{
    // Three chunks, no length.
    {
        // The chunk borders fall inside the document, so the parser has to carry on from one chunk
        // to the next.
        Peer peer(Peer::reply(qn_test::http_chunked_reply(kBody, {20, 50})), quick());
        Handle h(peer.host(), peer.port());
        Result r(h.call());
        EXPECT_TRUE(r.passed()) << r.reason();
        EXPECT_EQ(qn_child_get_int(r.e, "n", 0), 7);
    }
    // "Chunked" is not "chunked": the body is read to the end of the stream.
    {
        // If this were read as chunks, "<?xml" would have to be a chunk size and the call would
        // fail. Passing shows that the body was taken as it stands.
        std::string reply = qn_test::http_head("Transfer-Encoding: Chunked\r\n") + kBody;
        Peer peer(Peer::reply(reply), quick());
        Handle h(peer.host(), peer.port());
        Result r(h.call());
        EXPECT_TRUE(r.passed()) << r.reason();
    }
}

// A body that stalls, a reset in the body and a body that ends early fail
// with their own number and reason.
TEST_F(ClientHttp, ReplyReadFailures)
{
    // The head promises 500 bytes and only the 8 of "<quilan>" follow, so the client is left
    // waiting for 492 more.
    const std::string cut_body = qn_test::http_head(qn_test::content_length(500)) + "<quilan>";
    struct Case {
        const char *name;
        Peer::Script script;
        int timeout_s;  // the handle's time-out; 0: left as it is
        int eno;
        std::string reason;
        bool reason_is_prefix;
    } cases[] = {
        {"the body stalls: the handle's time-out strikes",
         [&](Conn &c) {
             c.read_request();
             c.send(cut_body);
             // Keeps the connection open until the client gives up. Closing it here would test an
             // early end instead of a stall.
             c.read_to_eof();
         },
         1, 60, "Timeout. Could not read API response.", false},
        {"the peer resets the connection mid-body",
         [&](Conn &c) {
             c.read_request();
             c.send(cut_body);
             // A reset reaches the client as an error while reading, unlike a normal close, which
             // looks like the end of the stream.
             c.reset();
         },
         0, ECONNRESET, "Could not read API response (err=" + std::to_string(ECONNRESET) + ").",
         false},
        {"a body that ends early is a parse error",
         Peer::reply(qn_test::http_head() + "<quilan><results"), 0, 13001,
         "Parsing error in results: ", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.script, quick());
        Handle h(peer.host(), peer.port());
        // Only the stalled body needs a limit, one second. The 60 in that row is the number
        // reported for it, not the time waited.
        if (c.timeout_s) {
            ASSERT_EQ(qn_server_set_timeout(h.s, c.timeout_s), 1);
        }
        Result r(h.call());
        EXPECT_EQ(r.eno(), c.eno);
        // Only the start of the parser's message is fixed. The details after it are left open.
        if (c.reason_is_prefix) {
            EXPECT_EQ(r.reason().rfind(c.reason, 0), 0u) << r.reason();
        } else {
            EXPECT_EQ(r.reason(), c.reason);
        }
    }
}

// Interim replies before the final one are skipped; a Content-Length that
// is not a number, or two that differ, make the reply a bad one.
TEST_F(ClientHttp, InterimRepliesAndContentLengthOfTheReplyHead)
{
    // The correct length, used to build the repeated header, which is accepted because both values
    // agree, and the value with "abc" behind it, which is refused although it starts with the
    // right digits.
    const std::string length = std::to_string(kBody.size());
    const std::string bad_reply = "HTTP POST - Bad reply: invalid or conflicting Content-Length.";
    struct Case {
        const char *name;
        std::string reply;
        bool passed;
        std::string reason;
    } cases[] = {
        {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\n" + http_reply(kBody), true, ""},
        {"102 and 103 with header lines",
         "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" +
             http_reply(kBody),
         true, ""},
        {"the same length twice", http_reply(kBody, "Content-Length: " + length + "\r\n"), true,
         ""},
        {"two lengths", http_reply(kBody, "Content-Length: 3\r\n"), false, bad_reply},
        {"a length that is no number",
         qn_test::http_head("Content-Length: " + length + "abc\r\n") + kBody, false, bad_reply},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(Peer::reply(c.reply), quick());
        Handle h(peer.host(), peer.port());
        Result r(h.call());
        EXPECT_EQ(r.passed(), c.passed) << r.reason();
        if (c.passed) {
            // The value comes from the final body, so an interim reply taken for the real one
            // would fail here.
            EXPECT_EQ(qn_child_get_int(r.e, "n", 0), 7);
        } else {
            EXPECT_EQ(r.eno(), 13011);
            EXPECT_EQ(r.reason(), c.reason);
        }
    }
}

// In this mode the exchange takes place but the reply is only printed and stored, so the call ends
// with 13001 although the server answered properly.
TEST_F(ClientHttp, PrintDontParseShowsRequestAndRawReplyAndKeepsIt)
{
    Peer peer(Peer::reply(http_reply(kBody)), quick());
    Handle h(peer.host(), peer.port());
    qn_server_set_debugstyle(h.s, QN_PRINT_DONT_PARSE);
    testing::internal::CaptureStdout();
    Result r(h.call());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.eno(), 13001);
    EXPECT_EQ(r.reason(), "debugging bypassed xml parsing");
    ASSERT_NE(qn_server_get_raw_xml_output(h.s), nullptr);
    EXPECT_EQ(qn_server_get_raw_xml_output(h.s), kBody);
    std::string got = peer.request(0);
    // The document is taken from what the peer received, so the printed request is compared with
    // the bytes really sent.
    std::string doc = got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_EQ(out, "INPUT:\n" + doc + "\n" + "\nOUTPUT:\n" + kBody + "\n");
}

// Which allocation grows the buffer is not known in advance, so the test fails the first, the
// second and so on until the result fits that case.
TEST_F(ClientHttp, PrintDontParseOutOfMemoryWhileCollectingStopsAtOnce)
{
    // A reply larger than the collected-text buffer: growing it fails, the
    // call fails with 12 right there (no closing line feed, nothing kept).
    const std::string big(40000, 'x');
    bool seen = false;
    for (long n = 1; n < 400 && !seen; n++) {
        Peer peer(Peer::reply(http_reply(big)), quick());
        Handle h(peer.host(), peer.port());
        qn_server_set_debugstyle(h.s, QN_PRINT_DONT_PARSE);
        // The request is made before the fault is armed, so n counts only allocations of the call
        // itself. Handle::call would mix in its own.
        qn_elem_t *req = qn_elem_new("example-api");
        testing::internal::CaptureStdout();
        mempool_fail_at(n);
        qn_elem_t *res = qn_server_invoke_elem(h.s, req);
        // Switched off before the clean-up, so that nothing after the call can fail.
        mempool_fail_at(0);
        std::string out = testing::internal::GetCapturedStdout();
        qn_elem_free(req);
        Result r(res);
        if (r.reason() == "debugging bypassed xml parsing")
            break;  // past every allocation of the call
        if (r.eno() != 12 || out.find("\nOUTPUT:\nx") == std::string::npos)
            continue;  // another allocation, or the buffers themselves
        seen = true;
        EXPECT_EQ(r.reason(), "Unable to allocate memory");
        // An 'x' at the end shows that printing stopped in the middle of the reply, without the
        // line feed that normally closes it.
        EXPECT_EQ(out.back(), 'x');
        EXPECT_EQ(qn_server_get_raw_xml_output(h.s), nullptr);
    }
    // Without this check the test would pass even if the loop never met the case.
    EXPECT_TRUE(seen);
}

// The frame for the output is still printed, with nothing between its lines, and the raw text
// stored earlier is not replaced.
TEST_F(ClientHttp, DontPrintDontParseDropsReplySilently)
{
    Peer peer(Peer::reply(http_reply(kBody)), quick());
    Handle h(peer.host(), peer.port());
    qn_server_set_raw_xml_output(h.s, "earlier");
    qn_server_set_debugstyle(h.s, QN_DONT_PRINT_DONT_PARSE);
    testing::internal::CaptureStdout();
    Result r(h.call());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.eno(), 13001);
    EXPECT_EQ(out, "\nOUTPUT:\n\n");
    EXPECT_STREQ(qn_server_get_raw_xml_output(h.s), "earlier");
}

// The echo and the HTTP trace must not reveal the password, neither as plain text nor in the
// Base64 form of the header.
TEST_F(ClientHttp, XmlDebugEchoesUrlDocumentAndReplyButNoSecrets)
{
    Peer peer(Peer::reply(http_reply(kBody)), quick(2));
    Handle h(peer.host(), peer.port());
    // The variable is read at each call: the second call below, with an empty value, takes
    // qn_xml_debug from 1 back to 0.
    setenv("XMLDEBUG", "1", 1);
    testing::internal::CaptureStderr();
    Result r(h.call());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.passed()) << r.reason();
    std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) +
                      "/servlets/quilan.servlets.admin.XMLrequest_dorvan";
    EXPECT_EQ(err.rfind("QN_SERVER_INVOKE_ELEM:\nURL=::" + url + "::\nXML=::<?xml", 0), 0u) << err;
    size_t begin = err.find("::XML DEBUG BEGIN::\n");
    ASSERT_NE(begin, std::string::npos);
    EXPECT_NE(err.find(kBody, begin), std::string::npos);
    EXPECT_NE(err.find("::XML DEBUG END::\n", begin), std::string::npos);
    EXPECT_EQ(err.find("s3cret"), std::string::npos);
    EXPECT_EQ(err.find("cm9vdDpzM2NyZXQ="), std::string::npos);
    EXPECT_EQ(qn_xml_debug, 1);

    // No echo with an empty value; the HTTP trace masks the credentials.
    setenv("XMLDEBUG", "", 1);
    // The trace switch belongs to the whole process, so its old value is kept and put back after
    // the call.
    int old_snoop = http_set_snoop(1);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    Result again(h.call());
    std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    http_set_snoop(old_snoop);
    unsetenv("XMLDEBUG");
    EXPECT_TRUE(again.passed()) << again.reason();
    EXPECT_EQ(qn_xml_debug, 0);
    // Makes sure that a trace was printed at all. Otherwise the two checks below would pass on an
    // empty text.
    EXPECT_NE(trace.find("POST /servlets/"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("s3cret"), std::string::npos);
    EXPECT_EQ(trace.find("cm9vdDpzM2NyZXQ="), std::string::npos);
}

// Runs the same call against a CA that signed the server, one that did not, and a CA file that
// cannot be loaded.
TEST_F(ClientHttp, HttpsVerifiesServerAndReportsTlsErrorText)
{
    const qn_test::TestCerts &certs = qn_test::test_certs();
    const PeerOptions o = qn_test::with_tls(quick());
    // Trusted CA: the call passes, over TLS, to an "http://" URL.
    {
        Peer peer(Peer::reply(http_reply(kBody)), o);
        Handle h(peer.host(), peer.port(), QN_SERVER_TRANSPORT_HTTPS);
        ASSERT_EQ(qn_server_set_server_cert_verification(h.s, 1), 1);
        ASSERT_EQ(qn_server_set_ca_certs(h.s, certs.ca_cert.c_str()), 1);
        Result r(h.call());
        EXPECT_TRUE(r.passed()) << r.reason();
        EXPECT_EQ(peer.request(0).rfind("POST /servlets/", 0), 0u);
    }
    // An unrelated CA: the TLS error text is the reason, and is consumed.
    {
        Peer peer(Peer::reply(http_reply(kBody)), o);
        Handle h(peer.host(), peer.port(), QN_SERVER_TRANSPORT_HTTPS);
        ASSERT_EQ(qn_server_set_server_cert_verification(h.s, 1), 1);
        ASSERT_EQ(qn_server_set_ca_certs(h.s, certs.other_ca_cert.c_str()), 1);
        Result r(h.call());
        EXPECT_FALSE(r.passed());
        // Only the sign is checked, since the number for a failed handshake is not fixed here.
        EXPECT_GT(r.eno(), 0);
        EXPECT_FALSE(r.reason().empty());
        EXPECT_EQ(r.reason().find("Can't connect to host"), std::string::npos) << r.reason();
        ASSERT_NE(h.s->cert_info, nullptr);
        // Once the text has gone into the reply it is removed from the record, so a later call
        // cannot report it again.
        EXPECT_EQ(h.s->cert_info->err_info, nullptr);
    }
    // A TLS error text longer than the request text (the body's length plus
    // 256 bytes) is cut to fit it, terminator included.
    {
        // The CA file cannot be loaded, so the call fails before TLS matters and a plain peer is
        // enough.
        Peer peer(Peer::reply(""), quick());
        Handle h(peer.host(), peer.port(), QN_SERVER_TRANSPORT_HTTPS);
        ASSERT_EQ(qn_server_set_server_cert_verification(h.s, 1), 1);
        // The path alone takes more than 3000 characters, which makes the error text longer than
        // the space worked out below.
        const std::string ca = "/nonexistent/" + std::string(3000, 'c') + ".pem";
        ASSERT_EQ(qn_server_set_ca_certs(h.s, ca.c_str()), 1);
        // The body of the call below: a root with the client's attributes
        // holding the API element.
        qn_elem_t *root = qn_elem_new("quilan");
        qn_child_add(root, qn_elem_new("example-api"));
        qn_request_t built{};
        // Adds the attributes the client would add, so that the encoded body has the same length
        // as in the real call.
        ASSERT_EQ(qn_request_build(h.s, root, QN_REQUEST_HTTP, &built), 0);
        char *body = qn_elem_encode(root, -1, "");
        ASSERT_NE(body, nullptr);
        const size_t request_text = strlen(body) + 256;
        qn_free(body);
        // The request has to be finished before its root is freed.
        qn_request_finish(&built);
        qn_elem_free(root);

        Result r(h.call());
        EXPECT_FALSE(r.passed());
        EXPECT_EQ(r.reason().rfind("cannot load CA certificates from /nonexistent/", 0), 0u)
            << r.reason();
        // One byte goes to the terminator. A body of 200 bytes, for example, would give 456 bytes
        // of space and a reason of 455 characters.
        EXPECT_EQ(r.reason().size(), request_text - 1);
    }
}

// Missing arguments give null and errno, not an error reply like the other failures. The refused
// calls do not take over the element, which is freed here.
TEST(ClientHttpArgs, NullArgumentsGiveEinval)
{
    qn_server_t *s = qn_server_open("127.0.0.1", 1, 0);
    qn_elem_t *e = qn_elem_new("x");
    errno = 0;
    EXPECT_EQ(qn_server_invoke_elem_http(nullptr, e), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_server_invoke_elem_http(s, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    qn_elem_free(e);
    qn_server_close(s);
}

}  // namespace
