// The session protocol: the request header on the wire, the reply head and
// its codes, opening (no-delay, host lookup), one connection per call, the
// debug styles and QLP-S, against socket pairs and scripted loopback peers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "client/client_internal.h"
#include "client/transport.h"
#include "platform/ssock.h"
#include "platform/support.h"
#include "quilan/client.h"
#include "quilan/results.h"
#include "support/certs.h"
#include "support/peer.h"
#include "client_test_util.h"
#include "support/replies.h"

namespace {

using qn_test::Conn;
using qn_test::Peer;
using qn_test::PeerOptions;
using qn_test::qlp_reply;

// Well-formed reply document that most tests serve. Its n element holds 7, so a test that reads 7
// back knows the body was really parsed and not just accepted.
const std::string kBody = "<?xml version='1.0' encoding='utf-8'?>"
                          "<quilan><results status=\"passed\"><n>7</n></results></quilan>";

// Builds a peer script that waits for one request and then sends the reply bytes unchanged,
// malformed or not. If no request can be read, it sends nothing.
Peer::Script answer(std::string reply)
{
    // The reply is captured by value because the script runs after answer() has returned, when the
    // caller's string may already be gone.
    return [reply](Conn &c) {
        if (c.read_request())
            c.send(reply);
    };
}

using qn_test::quick;
using qn_test::Result;

using qn_test::closed_port;

// A session-style handle for host:port with an admin user.
struct Handle {
    // Owned by the Handle, from the open in the constructor to the close in the destructor. Tests
    // that need a Peer declare it first, so the handle is closed before the peer is torn down.
    qn_server_t *s;
    Handle(const std::string &host, uint16_t port,
           qn_server_transport_t transport = QN_SERVER_TRANSPORT_QLP)
        : s(qn_server_open(host.c_str(), 1, 21))
    {
        // These checks are EXPECT and not ASSERT because a fatal gtest assertion returns from the
        // function, which a constructor cannot do.
        EXPECT_EQ(qn_server_set_transport_type(s, transport, nullptr), 1);
        EXPECT_EQ(qn_server_set_port(s, port), 1);
        EXPECT_EQ(qn_server_set_admin_user(s, "admin", "pw"), 1);
    }
    ~Handle() { qn_server_close(s); }
    // Sends one empty example-api request over the handle and returns the result element, which
    // the tests wrap in a Result.
    qn_elem_t *call()
    {
        qn_elem_t *req = qn_elem_new("example-api");
        qn_elem_t *r = qn_server_invoke_elem_qlp(s, req);
        // The caller still owns the request after the call: it must come back unlinked from any
        // list, so that freeing it here releases this element alone.
        EXPECT_EQ(req->next, nullptr);
        qn_elem_free(req);
        // A session connection never outlives its call.
        EXPECT_EQ(s->sock, nullptr);
        return r;
    }
};

// A connected socket pair: the library's end as an ssock_t, the other end
// as the server's fd.
struct Pair {
    ssock_t *sock = nullptr;
    int server = -1;
    Pair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The ssock_t takes over the first descriptor, so the destructor deletes the object and
        // closes only the server's end itself.
        sock = ssock_new_fd(fds[0], 1000);
        server = fds[1];
    }
    ~Pair()
    {
        ssock_delete(sock);
        close(server);
    }
    // Queues bytes for the library to read. It can run before the library is called, because the
    // socket buffer holds them. With then_close the library meets end of stream after the last
    // byte; without it the stream stays open and the test can go on to collect what was sent.
    void serve(const std::string &bytes, bool then_close = true)
    {
        EXPECT_EQ(write(server, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (then_close)
            shutdown(server, SHUT_WR);
    }
    // Everything the library has written so far.
    std::string sent()
    {
        std::string out;
        char buf[4096];
        // The library's end is still open, so a blocking read would hang once the buffer is
        // drained. Non-blocking, the read fails instead and the loop ends.
        fcntl(server, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = read(server, buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

class ClientQlp : public ::testing::Test {
protected:
    // Clears a setting inherited from the shell or left by another test, since it makes calls echo
    // their document to standard error.
    void SetUp() override { unsetenv("XMLDEBUG"); }
};

// The reply head is queued before the request is sent, so one thread can play both sides: the call
// writes header and payload, then finds 512 as the announced length waiting for it.
TEST_F(ClientQlp, SendRequestWritesHeaderThenPayload)
{
    Pair p;
    p.serve(qn_test::qlp_head(512), false);
    std::string payload(345, 'x');
    // Starts at a value no reply yields, which shows that the call really stored a length.
    int len = -1;
    EXPECT_EQ(qn_qlp_send_request(p.sock, "admin", "pw", payload.data(), payload.size(), &len),
              200);
    EXPECT_EQ(len, 512);
    EXPECT_EQ(p.sent(),
              "BRELIX-D/1.0\r\nUser: admin\r\nPassword: pw\r\nContent-length: 345\r\n\r\n" +
                  payload);
}

// The header must go out whole and unaltered or not at all. That covers a header over the size
// limit and a line break in either credential, which would otherwise start a header line of its
// own.
TEST_F(ClientQlp, SendRequestNeverSendsCutOrForgedHeader)
{
    struct Case {
        std::string user;
        std::string password;
    };
    // 54 fixed characters and one digit leave 72 for user and password.
    const Case cases[] = {
        {std::string(40, 'u'), std::string(33, 'p')},
        {"admin\r\nPassword: forged", "pw"},
        {"admin", "pw\nX: 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        Pair p;
        // A good reply is already waiting, so the error can only come from the sending side.
        p.serve(qlp_reply(kBody), false);
        int len = -1;
        EXPECT_EQ(qn_qlp_send_request(p.sock, c.user.c_str(), c.password.c_str(), "x", 1, &len),
                  QN_QLP_ERR_CANT_WRITE_REQUEST_HEADERS);
        // Nothing may be written, neither part of the header nor the payload.
        EXPECT_EQ(p.sent(), "");
    }
    // Exactly at the limit the header goes out whole.
    EXPECT_EQ(qn_qlp_header_length(std::string(40, 'u').c_str(), std::string(32, 'p').c_str(), 1),
              127);
    EXPECT_EQ(qn_qlp_header_length(std::string(40, 'u').c_str(), std::string(33, 'p').c_str(), 1),
              -1);
    // Missing credentials go out as empty fields.
    EXPECT_EQ(qn_qlp_header_length(nullptr, nullptr, 5), 55);
}

TEST_F(ClientQlp, ReplyHeadCodes)
{
    struct Case {
        std::string head;
        ssize_t code;
        int len;
    };
    // A line may hold 127 characters before its line feed. This one has 128 and fails as
    // unreadable, not as undecodable, while max_line, padded with spaces to 127, still yields 401.
    const std::string long_line(128, 'A');
    std::string max_line = "BRELIX-D/1.0 401";
    max_line.resize(127, ' ');
    // The first head is the good one; the others are written out byte for
    // byte, each an unusual one.
    const Case cases[] = {
        {qn_test::qlp_head(512), 200, 512},
        {"BRELIX-D/1.0 200\nContent-length: 512\n\n", 200, 512},
        {"BRELIX-D/1.0    200 OK\r\nContent-length: 3 bytes\r\n\r\n", 200, 3},
        {"BRELIX-D/1.0 401\r\n", 401, 0},
        {max_line + "\n", 401, 0},
        {"", QN_QLP_ERR_CANT_READ_REPLY_LINE_1, 0},
        {"BRELIX-D/1.0 200", QN_QLP_ERR_CANT_READ_REPLY_LINE_1, 0},
        {long_line + "\n", QN_QLP_ERR_CANT_READ_REPLY_LINE_1, 0},
        {"\r\n", QN_QLP_ERR_SERVER_DROPPED_CONNECTION, 0},
        {"BRELIX-D/1.1 200\r\n", QN_QLP_ERR_CANT_DECODE_REPLY_STATUS_LINE, 0},
        {"brelix-d/1.0 200\r\n", QN_QLP_ERR_CANT_DECODE_REPLY_STATUS_LINE, 0},
        {"BRELIX-D/1.0 200\r\n", QN_QLP_ERR_CANT_READ_REPLY_LINE_2, 0},
        {"BRELIX-D/1.0 200\r\n" + long_line + "\n", QN_QLP_ERR_CANT_READ_REPLY_LINE_2, 0},
        {"BRELIX-D/1.0 200\r\n\r\n", QN_QLP_ERR_SERVER_DROPPED_CONNECTION, 0},
        {"BRELIX-D/1.0 200\r\nContent-Length: 512\r\n\r\n",
         QN_QLP_ERR_CANT_DECODE_REPLY_CONTENT_LENGTH_LINE, 0},
        {"BRELIX-D/1.0 200\r\nContent-length: 5\r\n", QN_QLP_ERR_CANT_READ_REPLY_LINE_3, 5},
        {"BRELIX-D/1.0 200\r\nContent-length: 5\r\nExtra: 1\r\n\r\n",
         QN_QLP_ERR_CANT_READ_REPLY_LINE_3, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        Pair p;
        // Closing after the head turns a missing line into end of stream, so the short cases fail
        // at once instead of waiting for more bytes.
        p.serve(c.head);
        // Every case must overwrite this, the failing ones included.
        int len = -1;
        EXPECT_EQ(qn_qlp_process_reply_headers(p.sock, &len), c.code);
        EXPECT_EQ(len, c.len);
    }
}

TEST_F(ClientQlp, InvokeParsesReplyWithEitherLineEnd)
{
    // The good reply, and the same with bare line feeds (written out).
    const std::string length = std::to_string(kBody.size());
    for (const std::string &reply :
         {qlp_reply(kBody), "BRELIX-D/1.0 200\nContent-length: " + length + "\n\n" + kBody}) {
        Peer peer(answer(reply), quick());
        Handle h(peer.host(), peer.port());
        Result r(h.call());
        ASSERT_TRUE(r.passed()) << r.reason();
        EXPECT_EQ(qn_child_get_int(r.e, "n", 0), 7);
        // The peer recorded the raw request. Splitting it at the first blank line gives the
        // payload, whose real size must match the announced Content-length.
        std::string got = peer.request(0);
        std::string payload = got.substr(got.find("\r\n\r\n") + 4);
        EXPECT_EQ(got.substr(0, got.size() - payload.size()),
                  "BRELIX-D/1.0\r\nUser: admin\r\nPassword: pw\r\nContent-length: " +
                      std::to_string(payload.size()) + "\r\n\r\n");
        // rfind with position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(payload.rfind("<?xml version='1.0' encoding='utf-8' ?>\n", 0), 0u);
    }
}

// Checks how low-level codes surface in a result: status 401 gets its own number, 13002, while
// other statuses and undecodable or empty lines share 13011. Heads that end too early give 13057,
// and the reason names the line.
TEST_F(ClientQlp, InvokeFailuresCarryQlpReasonAndApiNumber)
{
    struct Case {
        std::string reply;  // sent after the request; the peer then closes
        int eno;
        const char *reason;
    };
    const Case cases[] = {
        {"BRELIX-D/1.0 401\r\n", 13002, "QLP - Authorization failed"},
        {"BRELIX-D/1.0 418\r\n", 13011, "QLP - failed, status code = 418"},
        {"BRELIX-D/1.1 200\r\n", 13011,
         "QLP - Can't decode the embedded status/outcome value from the reply"},
        {"", 13057, "QLP - Can't read reply header (line 1)"},
        {"\r\n", 13011, "QLP - Server unexpectedly dropped the connection for this request"},
        {qn_test::kQlpOk + "Content-length: 5\r\n", 13057,
         "QLP - Can't read reply header (line 3)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        Peer peer(answer(c.reply), quick());
        Handle h(peer.host(), peer.port());
        Result r(h.call());
        EXPECT_FALSE(r.passed());
        EXPECT_EQ(r.eno(), c.eno);
        EXPECT_EQ(r.reason(), c.reason);
    }
    // A body cut short is reported by the parser.
    {
        // The head promises 500 bytes but only 12 follow. The head itself is valid, so the failure
        // appears in the XML parser, with 13001, and not as a read error.
        Peer peer(answer(qn_test::qlp_head(500) + "<quilan><res"), quick());
        Handle h(peer.host(), peer.port());
        Result r(h.call());
        EXPECT_EQ(r.eno(), 13001);
        EXPECT_EQ(r.reason().rfind("Parsing error in results: ", 0), 0u) << r.reason();
    }
}

TEST_F(ClientQlp, ConnectFailuresAndHostLookup)
{
    {
        // Nothing listens on this port, so the connect is refused, and the reason carries the
        // errno in parentheses.
        Handle h("127.0.0.1", closed_port());
        Result r(h.call());
        EXPECT_EQ(r.eno(), 13055);
        EXPECT_EQ(r.reason(), "QLP - Can't connect to host (" + std::to_string(ECONNREFUSED) + ")");
    }
    Peer peer(answer(qlp_reply(kBody)), quick());
    Handle h("localhost", peer.port());
    // Choosing the session transport switched lookups off.
    {
        Result r(h.call());
        EXPECT_EQ(r.eno(), 13055);
        // The 2 is the positive form of the -2 that qn_qlp_socket_open returns for a host name
        // when lookups are off.
        EXPECT_EQ(r.reason(), "QLP - Can't connect to host (2)");
    }
    // Must come after the Handle is built, since its constructor selects the transport and thereby
    // clears this setting. The same name then connects.
    ASSERT_EQ(qn_server_set_host_lookup(h.s, 1), 1);
    Result r(h.call());
    EXPECT_TRUE(r.passed()) << r.reason();
}

TEST_F(ClientQlp, SocketOpenSetsNoDelayAndChecksArguments)
{
    // Holds the connection open until the client closes it, so the socket option can be read from
    // a live connection.
    Peer peer([](Conn &c) { c.read_to_eof(); }, quick());
    ssock_t *sock = nullptr;
    ASSERT_EQ(qn_qlp_socket_open("u", "p", "127.0.0.1", 0, QN_SERVER_TRANSPORT_QLP, peer.port(), 1,
                                 &sock),
              0);
    ASSERT_NE(sock, nullptr);
    int v = 0;
    socklen_t vl = sizeof v;
    ASSERT_EQ(getsockopt(sock->fd, IPPROTO_TCP, TCP_NODELAY, &v, &vl), 0);
    // The system only promises a nonzero value for an enabled option, not exactly 1.
    EXPECT_NE(v, 0);
    // A successful open hands the socket to the caller, who has to close it.
    qn_qlp_socket_close(sock);

    // Without a place to store the socket the call is refused with -22.
    EXPECT_EQ(qn_qlp_socket_open("u", "p", "127.0.0.1", 0, QN_SERVER_TRANSPORT_QLP, 1, 1, nullptr),
              -22);
    // The pointer still holds the socket closed above. Clearing it makes the null check after the
    // failed open meaningful.
    sock = nullptr;
    EXPECT_EQ(qn_qlp_socket_open("u", "p", "localhost", 0, QN_SERVER_TRANSPORT_QLP, 1, 1, &sock),
              -2);
    EXPECT_EQ(sock, nullptr);

    // A socket client that cannot be made, and a refused connect: the line on
    // standard output and the negated errno.
    const struct {
        // Which allocation is to fail: 1 picks the first one, which makes the socket object, and 0
        // lets all succeed, so the call gets as far as the connect.
        long fail_alloc;
        std::string out;
        int result;
    } cases[] = {
        {1, "qn_qlp_socket_open(): ssock_new() returns failure\n", -ENOMEM},
        {0, "qn_qlp_socket_open(): ssock_connect() returns -1\n", -ECONNREFUSED},
    };
    for (const auto &c : cases) {
        const uint16_t port = closed_port();
        sock = nullptr;
        testing::internal::CaptureStdout();
        // Armed directly before the call and disarmed directly after it, so no allocation outside
        // the call is counted or made to fail.
        mempool_fail_at(c.fail_alloc);
        int rc =
            qn_qlp_socket_open("u", "p", "127.0.0.1", 0, QN_SERVER_TRANSPORT_QLP, port, 1, &sock);
        mempool_fail_at(0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(sock, nullptr);
    }
}

TEST_F(ClientQlp, EveryCallOpensItsOwnConnection)
{
    Peer peer(answer(qlp_reply(kBody)), quick(2));
    Handle h(peer.host(), peer.port());
    EXPECT_TRUE(Result(h.call()).passed());
    EXPECT_TRUE(Result(h.call()).passed());
    // The connection count and the second request are read only once the peer has finished both
    // exchanges.
    ASSERT_TRUE(peer.wait_done());
    EXPECT_EQ(peer.connections(), 2u);
    EXPECT_EQ(peer.request(1).rfind("BRELIX-D/1.0\r\n", 0), 0u);
}

// With these styles the reply body goes to the debugging code, so even a successful exchange
// returns a failed result, 13057, whose reason says the call succeeded.
TEST_F(ClientQlp, DebugStylesConsumeTheReply)
{
    const std::string reply = qlp_reply(kBody);
    {
        Peer peer(answer(reply), quick());
        Handle h(peer.host(), peer.port());
        qn_server_set_debugstyle(h.s, QN_PRINT_DONT_PARSE);
        testing::internal::CaptureStdout();
        Result r(h.call());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.eno(), 13057);
        EXPECT_EQ(r.reason(), "QLP - Call succeeded, but reply was consumed by debugging code");
        std::string got = peer.request(0);
        // The document as it crossed the wire, without the header. The printed INPUT section must
        // match it exactly, which also shows that the credentials in the header are not printed.
        std::string doc = got.substr(got.find("\r\n\r\n") + 4);
        EXPECT_EQ(out, "INPUT:\n" + doc + "\n\nOUTPUT:\n" + kBody + "\n");
        // The consumed reply is not kept on the handle either.
        EXPECT_EQ(qn_server_get_raw_xml_output(h.s), nullptr);
    }
    {
        Peer peer(answer(reply), quick());
        Handle h(peer.host(), peer.port());
        qn_server_set_debugstyle(h.s, QN_DONT_PRINT_DONT_PARSE);
        testing::internal::CaptureStdout();
        Result r(h.call());
        // The quiet style prints neither document, but a single newline still appears.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
        EXPECT_EQ(r.eno(), 13057);
    }
}

TEST_F(ClientQlp, XmlDebugEchoesDocumentWithoutPassword)
{
    Peer peer(answer(qlp_reply(kBody)), quick());
    Handle h(peer.host(), peer.port());
    // Set after SetUp has cleared it and before the call.
    setenv("XMLDEBUG", "yes", 1);
    testing::internal::CaptureStderr();
    Result r(h.call());
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("XMLDEBUG");
    EXPECT_TRUE(r.passed()) << r.reason();
    EXPECT_EQ(err.rfind("QN_SERVER_INVOKE_ELEM:\nXML=::<?xml", 0), 0u) << err;
    EXPECT_NE(err.find("::XML DEBUG BEGIN::\n"), std::string::npos);
    EXPECT_NE(err.find("::XML DEBUG END::\n"), std::string::npos);
    // The password travels in the header and not in the document, so an echo of the document must
    // not contain that field.
    EXPECT_EQ(err.find("Password"), std::string::npos);
}

// The same limits as in the header tests, seen from a whole call: the handle accepts the user
// name, and the call then fails with 13001 without opening a connection. With 100 characters of
// user and 2 of password, the fixed 54 already give 156, above the limit of 127.
TEST_F(ClientQlp, RefusesUnsendableCredentialsBeforeConnecting)
{
    struct Case {
        std::string user;
        const char *reason_part;
    };
    const Case cases[] = {
        {std::string(100, 'u'), "too long"},
        {"admin\r\nPassword: forged", "line break"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        PeerOptions o = quick();
        // No connection is expected, so the peer would otherwise sit out its usual wait in each
        // case.
        o.timeout_ms = 300;
        Peer peer(answer(qlp_reply(kBody)), o);
        Handle h(peer.host(), peer.port());
        ASSERT_EQ(qn_server_set_admin_user(h.s, c.user.c_str(), "pw"), 1);
        Result r(h.call());
        EXPECT_FALSE(r.passed());
        EXPECT_EQ(r.eno(), 13001);
        EXPECT_NE(r.reason().find(c.reason_part), std::string::npos) << r.reason();
        // Zero connections proves something only after the peer has stopped listening for them.
        ASSERT_TRUE(peer.wait_done());
        EXPECT_EQ(peer.connections(), 0u);
    }
}

// Only the transport differs from the plain tests. The peer records the decrypted request, which
// must start with the same header lines.
TEST_F(ClientQlp, QlpsCarriesTheSameBytesInsideTls)
{
    Peer peer(answer(qlp_reply(kBody)), qn_test::with_tls(quick()));
    Handle h(peer.host(), peer.port(), QN_SERVER_TRANSPORT_QLPS);
    Result r(h.call());
    EXPECT_TRUE(r.passed()) << r.reason();
    EXPECT_EQ(peer.request(0).rfind("BRELIX-D/1.0\r\nUser: admin\r\nPassword: pw\r\n", 0), 0u);
    EXPECT_TRUE(peer.tls_errors().empty());
}

// With server verification on, QLP-S checks the server like HTTPS does: a
// certificate for another name is refused before the header, which holds
// the password, is sent.
TEST_F(ClientQlp, QlpsVerifiesTheServerWhenAsked)
{
    const qn_test::TestCerts &certs = qn_test::test_certs();
    struct Case {
        // Both cases trust the same CA file, and only the certificate and key shown by the peer
        // change, so the outcome depends on the server's identity.
        const std::string *cert, *key;
        bool passes;
    } cases[] = {{&certs.server_cert, &certs.server_key, true},
                 {&certs.wrong_name_cert, &certs.wrong_name_key, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(*c.cert);
        PeerOptions o = quick();
        o.tls = true;
        o.cert_file = *c.cert;
        o.key_file = *c.key;
        Peer peer(answer(qlp_reply(kBody)), o);
        Handle h(peer.host(), peer.port(), QN_SERVER_TRANSPORT_QLPS);
        // Verification has to be switched on and given its CA file before the call, because the
        // connection is made inside it.
        ASSERT_EQ(qn_server_set_server_cert_verification(h.s, 1), 1);
        ASSERT_EQ(qn_server_set_ca_certs(h.s, certs.ca_cert.c_str()), 1);
        Result r(h.call());
        EXPECT_EQ(r.passed(), c.passes) << r.reason();
        ASSERT_TRUE(peer.wait_done());
        // The accepted server must have received the password. For the refused one a failed result
        // is not enough: the peer's record must also lack the password, which proves that the
        // check came before the header.
        if (c.passes)
            EXPECT_NE(peer.request(0).find("Password: pw"), std::string::npos);
        else
            EXPECT_EQ(peer.request(0, 100).find("Password"), std::string::npos);
    }
}

}  // namespace
