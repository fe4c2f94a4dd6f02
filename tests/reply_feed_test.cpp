// Reply feeders: socket and chunked bodies over a socketpair, and strings.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/ssock.h"
#include "quilan/reply.h"
#include "reply_test_util.h"
#include "support/replies.h"

namespace {

using qn_test::elem_dump;

// One end of a socketpair as a connection, the other end for the test.
struct Pair {
    explicit Pair(int timeout_ms = 2000)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            sock = ssock_new_fd(fds[0], timeout_ms);
            peer = fds[1];
        }
        r = xml_create();
    }
    ~Pair()
    {
        xml_release(r);
        ssock_delete(sock);
        if (peer >= 0)
            close(peer);
    }
    void send(const std::string &bytes) const
    {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void send_and_close(const std::string &bytes)
    {
        send(bytes);
        close(peer);
        peer = -1;
    }
    // Bytes the feeder left unread on the connection.
    size_t unread() const
    {
        size_t total = 0;
        char buf[4096];
        ssize_t n;
        while ((n = recv(sock->fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            total += static_cast<size_t>(n);
        return total;
    }
    qn_elem_t *root() const { return r->elemStack[0].elem; }
    ssock_t *sock = nullptr;
    int peer = -1;
    xml_ctx *r;
};

// A well-formed reply of about `size` bytes with many results records.
std::string big_reply(size_t size)
{
    std::string doc = "<jv>";
    int i = 0;
    while (doc.size() + 40 < size)
        doc += "<results status=\"passed\" reason=\"" + std::to_string(i++) + "\"/>";
    doc += std::string(size - doc.size() - 5, ' ') + "</jv>";
    return doc;
}

TEST(SocketFeed, StopsAtTheAnnouncedLength)
{
    const std::string body = big_reply(20000);
    ASSERT_EQ(body.size(), 20000u);
    Pair p;
    p.send(body);  // the peer keeps the connection open
    EXPECT_TRUE(xml_parse(p.sock, p.r, 20000));
    EXPECT_EQ(p.r->parse_error, nullptr);
    EXPECT_EQ(p.r->elemDepth, -1);
    EXPECT_GT(ptrarray_size(p.r->results), 300u);
}

// A kept connection carrying replies back to back: the socket layer may
// receive past a body, but every reply gets exactly its own bytes, and the
// bytes of the next one wait in the connection for its reader.
TEST(SocketFeed, BytesPastTheBodyStayForTheNextReply)
{
    const std::string bodies[] = {big_reply(70000), big_reply(20000),
                                  "<jv><results status=\"passed\"/></jv>"};
    const std::string head = qn_test::kHttpOk;
    Pair p;
    p.send_and_close(bodies[0] + head + bodies[1] + bodies[2]);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        if (i == 1) {
            char line[64];
            ASSERT_EQ(ssock_read_line(p.sock, line, sizeof line),
                      static_cast<ssize_t>(head.size()));
            EXPECT_EQ(std::string(line, head.size()), head);
        }
        xml_ctx *r = xml_create();
        EXPECT_TRUE(xml_parse(p.sock, r, static_cast<int>(bodies[i].size())));
        EXPECT_EQ(r->parse_error, nullptr);
        Pair whole;
        xml_parse_string(bodies[i].c_str(), whole.r);
        EXPECT_EQ(elem_dump(r->elemStack[0].elem), elem_dump(whole.root()));
        EXPECT_EQ(ptrarray_size(r->results), ptrarray_size(whole.r->results));
        xml_release(r);
    }
    char byte;
    EXPECT_EQ(ssock_read(p.sock, &byte, 1), 0);
}

TEST(SocketFeed, UnknownLengthReadsToTheEndOfStream)
{
    const std::string body = big_reply(20000);
    Pair p;
    p.send_and_close(body);
    EXPECT_TRUE(xml_parse(p.sock, p.r, -1));
    EXPECT_EQ(p.r->parse_error, nullptr);
    Pair whole;
    xml_parse_string(body.c_str(), whole.r);
    EXPECT_EQ(elem_dump(p.root()), elem_dump(whole.root()));
}

// A parser kept from the last parse is reset for the next one; what the
// reset reports (here: an encoding it cannot switch to) belongs to the new
// parse, never to the earlier context.
TEST(SocketFeed, ResetOfAKeptParserReportsToTheNewContext)
{
    Pair first;
    first.send_and_close("<quilan><results status='passed'/></quilan>");
    EXPECT_TRUE(xml_parse(first.sock, first.r, -1));
    ASSERT_EQ(first.r->parse_error, nullptr);

    Pair second;
    second.send_and_close(std::string("\0\0<\0\0<jv-admin><rgs", 20));
    xml_parse(second.sock, second.r, -1);
    EXPECT_NE(second.r->parse_error, nullptr);
    EXPECT_EQ(first.r->parse_error, nullptr);
}

TEST(SocketFeed, NothingSentLeavesTheContextUntouched)
{
    Pair p;
    p.send_and_close("");
    EXPECT_FALSE(xml_parse(p.sock, p.r, -1));
    EXPECT_EQ(p.root(), nullptr);
    EXPECT_EQ(p.r->parse_error, nullptr);
    EXPECT_EQ(p.r->api_error, 0);
}

TEST(SocketFeed, CutOffDocumentIsReportedByTheParser)
{
    Pair p;
    p.send_and_close("<jv><results status=\"passed\"><value>x");
    EXPECT_TRUE(xml_parse(p.sock, p.r, 1000));
    EXPECT_NE(p.r->parse_error, nullptr);
    EXPECT_EQ(p.r->api_error, JV_API_PARSE_ERROR);
    EXPECT_EQ(elem_dump(p.root()), "jv(results[status=passed](value))");
}

TEST(SocketFeed, FailedLaterReadParsesWhatCame)
{
    Pair p(100);
    p.send("<jv><a>");
    errno = 0;
    EXPECT_FALSE(xml_parse(p.sock, p.r, -1));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_NE(p.r->parse_error, nullptr);
    EXPECT_EQ(elem_dump(p.root()), "jv(a)");
}

TEST(SocketFeed, NestingLimitStopsReading)
{
    std::string doc = qn_test::nested_doc(21);
    doc += std::string(30000 - doc.size(), ' ');
    Pair p;
    p.send(doc);  // kept open: a feeder that read on would wait for the time-out
    EXPECT_TRUE(xml_parse(p.sock, p.r, -1));
    EXPECT_STREQ(p.r->parse_error, "XML is too deeply nested!");
    EXPECT_EQ(p.r->parserCtxt, nullptr);
    // The first block opens the parser and the second push reports the stop.
    EXPECT_EQ(p.unread(), 30000u - 2 * 8192u);
}

TEST(SocketFeed, DebugEchoesEveryBlock)
{
    Pair p;
    p.send_and_close("<a>echo me</a>");
    __atomic_store_n(&qn_xml_debug, 1, __ATOMIC_RELAXED);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(xml_parse(p.sock, p.r, -1));
    std::string err = testing::internal::GetCapturedStderr();
    __atomic_store_n(&qn_xml_debug, 0, __ATOMIC_RELAXED);
    EXPECT_NE(err.find("<a>echo me</a>"), std::string::npos) << err;
}

TEST(ChunkedFeed, ChunksGiveTheSameTreeAsTheWholeBody)
{
    const std::string body =
        "<jv><results status=\"failed\" reason=\"r\"><file name=\"f\"/>t</results></jv>";
    Pair whole;
    xml_parse_string(body.c_str(), whole.r);
    Pair p;
    p.send(qn_test::chunked_body(body, {5, 30}));
    EXPECT_TRUE(xml_parse_chunked_encoding(p.sock, p.r));
    EXPECT_EQ(p.r->parse_error, nullptr);
    EXPECT_EQ(elem_dump(p.root()), elem_dump(whole.root()));
    ASSERT_EQ(ptrarray_size(p.r->results), 1u);
    EXPECT_EQ(p.unread(), 0u);
}

TEST(ChunkedFeed, OnlyTheLastChunkGivesNoElements)
{
    Pair p;
    p.send("0\r\n\r\n");
    EXPECT_TRUE(xml_parse_chunked_encoding(p.sock, p.r));
    EXPECT_EQ(p.root(), nullptr);
    EXPECT_EQ(p.r->parse_error, nullptr);
}

TEST(ChunkedFeed, FailedChunkReadWithErrnoIsFalse)
{
    Pair p(100);
    p.send("4\r\n<jv>\r\n3\r\n<a>\r\n");  // then silence
    EXPECT_FALSE(xml_parse_chunked_encoding(p.sock, p.r));
    EXPECT_EQ(errno, ETIMEDOUT);
    // What came is parsed and the document terminated.
    EXPECT_EQ(elem_dump(p.root()), "jv(a)");
    EXPECT_EQ(p.r->api_error, JV_API_PARSE_ERROR);
}

TEST(ChunkedFeed, NestingLimitIsFalse)
{
    const std::string doc = qn_test::nested_doc(21);
    Pair two, one;
    two.send(qn_test::chunked_body(doc, {10}));
    EXPECT_FALSE(xml_parse_chunked_encoding(two.sock, two.r));
    EXPECT_STREQ(two.r->parse_error, "XML is too deeply nested!");
    EXPECT_EQ(two.r->parserCtxt, nullptr);
    // A body of one chunk is parsed by the terminating push.
    one.send(qn_test::chunked_body(doc));
    EXPECT_FALSE(xml_parse_chunked_encoding(one.sock, one.r));
    EXPECT_STREQ(one.r->parse_error, "XML is too deeply nested!");
}

TEST(Feeders, NoParserCanBeMade)
{
    Pair sock, chunk, str;
    sock.send_and_close("<a/>");
    chunk.send(qn_test::chunked_body("<a/>"));
    {
        qn_test::XmlLibraryOutOfMemory oom;
        EXPECT_FALSE(xml_parse(sock.sock, sock.r, -1));
        EXPECT_FALSE(xml_parse_chunked_encoding(chunk.sock, chunk.r));
        EXPECT_EQ(xml_parse_string("<a/>", str.r), 0);
    }
    for (const Pair *p : {&sock, &chunk}) {
        EXPECT_STREQ(p->r->parse_error, "out of memory");
        EXPECT_EQ(p->r->api_error, JV_API_PARSE_ERROR);
        EXPECT_EQ(p->root(), nullptr);
    }
    EXPECT_EQ(str.r->parse_error, nullptr);
    EXPECT_EQ(str.r->api_error, 0);
}

TEST(StringFeed, LongAndEmptyStrings)
{
    const std::string body = big_reply(2500);
    Pair p;
    EXPECT_EQ(xml_parse_string(body.c_str(), p.r), 1);
    EXPECT_EQ(p.r->parse_error, nullptr);
    EXPECT_EQ(p.r->parserCtxt, nullptr);
    EXPECT_GT(ptrarray_size(p.r->results), 40u);

    Pair e;
    EXPECT_EQ(xml_parse_string("", e.r), 1);
    EXPECT_EQ(e.root(), nullptr);
    EXPECT_EQ(e.r->parse_error, nullptr);
}

}  // namespace
