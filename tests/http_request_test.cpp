// HTTP requests as written on the wire, reply heads, chunked bodies and
// the trace output.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "http/http_internal.h"
#include "platform/ssock.h"
#include "platform/support.h"
#include "support/peer.h"
#include "support/clock.h"
#include "support/replies.h"

namespace {

using qn_test::Conn;
using qn_test::Peer;

const std::string kOk = qn_test::http_reply("");

// A connection whose peer has sent `bytes` and closed.
ssock_t *fed(const std::string &bytes)
{
    // A socket pair stands in for the network: one end is filled in advance and the other becomes
    // the handle under test.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return nullptr;
    // Nobody reads yet, so the input has to fit in the socket buffer or this write would block.
    EXPECT_EQ(write(sv[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    // Bytes already written stay readable after the close. The reader then meets end of stream at
    // once instead of waiting for its 1000 ms time-out.
    close(sv[1]);
    return ssock_new_fd(sv[0], 1000);
}

// Builds the connection from the socket layer directly, so the request tests do not depend on the
// HTTP openers. Returns null on any failure; otherwise the caller ends with http_close.
ssock_t *connect_to(const Peer &peer, int timeout_ms = 2000)
{
    addrinfo hints{}, *ai = nullptr;
    // Without a socket type, getaddrinfo may list the same address once per type, and the code
    // below uses just the first entry.
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(peer.host().c_str(), std::to_string(peer.port()).c_str(), &hints, &ai) != 0)
        return nullptr;
    ssock_t *s = ssock_new_ipv6(SSOCK_TYPE_PLAIN, timeout_ms, ai);
    if (s && ssock_connect_ipv6_with_cert(s, ai, ai->ai_addrlen, nullptr) != 0) {
        // A handle that failed to connect is deleted here, so callers have one null check to make
        // and nothing to clean up.
        ssock_delete(s);
        s = nullptr;
    }
    // The address list is released last because creating the handle and connecting both read from
    // it.
    freeaddrinfo(ai);
    return s;
}

// Holds pool copies of a user and password for the length of a scope. The destructor also runs
// when an ASSERT leaves the test early. A null argument stays null, which keeps a missing password
// distinct from an empty one.
struct Credentials {
    AuthInfo info{};
    Credentials(const char *user, const char *pass)
    {
        info.username = user ? mempool_strdup(mempool_default(), user) : nullptr;
        info.password = pass ? mempool_strdup(mempool_default(), pass) : nullptr;
    }
    ~Credentials()
    {
        if (info.username)
            mempool_free(mempool_default(), info.username);
        if (info.password)
            mempool_free(mempool_default(), info.password);
    }
};

// Owns a header table for one scope, so that an early return from an ASSERT still frees it.
struct Table {
    strtab_t *t;
    Table() : t(strtab_new()) {}
    ~Table() { strtab_delete(t); }
};

// ---- Single-write form ---------------------------------------------------

struct SingleCase {
    const char *name;
    const char *url;
    const char *user;
    const char *pass;
    // Selects http_get_request, which takes no body; the body column is then left empty.
    bool get;
    std::string body;
    std::string expected;
};

TEST(HttpRequest, SingleWriteFormOnTheWire)
{
    const SingleCase cases[] = {
        {"get without path", "http://example.com", nullptr, nullptr, true, "",
         "GET / HTTP/1.1\r\nHost: example.com:80\r\nContent-Length: 0\r\n\r\n"},
        {"post with auth to a bracketed host", "https://[fe80::1]/api?x=1&y", "joe", "secret",
         false, "<a/>",
         "POST /api?x=1&y HTTP/1.1\r\nAuthorization: Basic am9lOnNlY3JldA==\r\n"
         "Host: [fe80::1]:443\r\nContent-Length: 4\r\n\r\n<a/>"},
        {"user without password", "http://h:8080/p", "joe", nullptr, false, "x",
         "POST /p HTTP/1.1\r\nAuthorization: Basic am9lOg==\r\nHost: h:8080\r\n"
         "Content-Length: 1\r\n\r\nx"},
        {"bracketed host without port", "http://[fe80::1]", nullptr, nullptr, true, "",
         "GET / HTTP/1.1\r\nHost: [fe80::1]:80\r\nContent-Length: 0\r\n\r\n"},
        // The body is sent as Content-Length says, NUL bytes included.
        {"body with a NUL byte", "http://h/", nullptr, nullptr, false, std::string("a\0b", 3),
         std::string("POST / HTTP/1.1\r\nHost: h:80\r\nContent-Length: 3\r\n\r\na") + '\0' + "b"},
    };
    for (const SingleCase &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(Peer::reply(kOk));
        ssock_t *s = connect_to(peer);
        ASSERT_NE(s, nullptr);
        Credentials cred(c.user, c.pass);
        strtab_t *reply = nullptr;
        int rc =
            c.get ? http_get_request(s, c.url, &cred.info, &reply)
                  : http_post_request(s, c.url, &cred.info, c.body.data(), c.body.size(), &reply);
        EXPECT_EQ(rc, 200);
        ASSERT_NE(reply, nullptr);
        EXPECT_STREQ(strtab_get(reply, "content-length"), "0");
        strtab_delete(reply);
        http_close(s);
        EXPECT_EQ(peer.request(0), c.expected);
    }
}

TEST(HttpRequest, ArgumentErrors)
{
    // The other end is already closed, so a request that got as far as the connection would give
    // 500. A result of -22 therefore shows that the arguments were refused first.
    ssock_t *s = fed("");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(http_post_request(s, nullptr, nullptr, "x", 1, nullptr), -22);
    // A null body is refused even with length 0; an empty body is passed as an empty string
    // instead.
    EXPECT_EQ(http_post_request(s, "http://h/", nullptr, nullptr, 0, nullptr), -22);
    EXPECT_EQ(http_get_request(s, nullptr, nullptr, nullptr), -22);
    EXPECT_EQ(http_get_request(s, "ftp://h/", nullptr, nullptr), -22);
    EXPECT_EQ(http_method_request(s, "http://h/", nullptr, nullptr, "", 0, nullptr, nullptr), -22);
    http_close(s);
}

TEST(HttpRequest, LineBreaksInHeadTextsAreRefusedBeforeWriting)
{
    // This peer sends no reply and records whatever arrives until the client closes.
    Peer peer([](Conn &c) { c.read_to_eof(); });
    ssock_t *s = connect_to(peer);
    ASSERT_NE(s, nullptr);
    // A missing reply would give 500 as well, so the status alone proves little. The empty
    // recording checked at the end is what shows that nothing was written.
    EXPECT_EQ(http_get_request(s, "http://h/a\r\nX-Evil: 1", nullptr, nullptr), 500);
    Table extra;
    // The line break sits in a header value this time, where it would otherwise start a header of
    // its own on the wire.
    strtab_add(extra.t, "X-Note", "v\r\nX-Evil: 1");
    EXPECT_EQ(http_post_request_ex(s, "http://h/", nullptr, "", 0, extra.t, nullptr), 500);
    http_close(s);
    EXPECT_EQ(peer.request(0), "");
}

TEST(HttpRequest, FailedWriteOrMissingReplyGives500)
{
    Peer peer([](Conn &c) { c.read_request(); });  // closes without a reply
    ssock_t *s = connect_to(peer);
    ASSERT_NE(s, nullptr);
    // The peer takes the request and closes, so the client meets end of stream where the status
    // line should be. The 500 is made locally and not sent by the peer.
    EXPECT_EQ(http_post_request(s, "http://h/", nullptr, "x", 1, nullptr), 500);
    http_close(s);
}

TEST(HttpRequest, ReplyTimeOutGives500)
{
    Peer peer([](Conn &c) { c.read_to_eof(); });
    ssock_t *s = connect_to(peer, 100);
    ASSERT_NE(s, nullptr);
    const int64_t t0 = qn_test::now_ms();
    EXPECT_EQ(http_post_request(s, "http://h/", nullptr, "x", 1, nullptr), 500);
    EXPECT_LT(qn_test::ms_since(t0), 2000);
    http_close(s);
}

// ---- Streamed form -------------------------------------------------------

TEST(HttpRequest, StreamedFormWithCallerHeaders)
{
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    struct Case {
        const char *name;
        const char *header, *value;
        std::string body;
        std::string expected;
    } cases[] = {
        {"plain header", "X-Mode", "fast", "<a/>",
         "POST /p HTTP/1.1\r\nAuthorization: Basic am9lOnNlY3JldA==\r\nHost: h:80\r\n"
         "X-Mode: fast\r\nContent-Length: 4\r\n\r\n<a/>"},
        {"chunked in any case", "Transfer-Encoding", "Chunked", alphabet,
         "POST /p HTTP/1.1\r\nAuthorization: Basic am9lOnNlY3JldA==\r\nHost: h:80\r\n"
         "Transfer-Encoding: Chunked\r\n\r\n1a\r\n" +
             alphabet + "\r\n0\r\n\r\n"},
        {"chunked empty body", "transfer-encoding", "chunked", "",
         "POST /p HTTP/1.1\r\nAuthorization: Basic am9lOnNlY3JldA==\r\nHost: h:80\r\n"
         "transfer-encoding: chunked\r\n\r\n0\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(Peer::reply(kOk));
        ssock_t *s = connect_to(peer);
        ASSERT_NE(s, nullptr);
        Credentials cred("joe", "secret");
        Table extra;
        strtab_add(extra.t, c.header, c.value);
        EXPECT_EQ(http_post_request_ex(s, "http://h/p", &cred.info, c.body.data(), c.body.size(),
                                       extra.t, nullptr),
                  200);
        http_close(s);
        EXPECT_EQ(peer.request(0), c.expected);
    }
}

TEST(HttpRequest, ContinueExpectation)
{
    const std::string head =
        "POST / HTTP/1.1\r\nHost: [::1]:80\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n";
    struct Case {
        const char *interim;
        int status;
        bool body_sent;
    } cases[] = {
        {"HTTP/1.1 417 Expectation Failed\r\n\r\n", 417, false},
        {"HTTP/1.1 no number\r\n\r\n", 0, false},
        {"HTTP/1.1 100 Continue\r\n\r\n", 200, true},
        // Other interim replies before it are skipped, and the header lines
        // of every interim reply are read with it.
        {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\nX: y\r\n\r\n", 200,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.interim);
        Peer peer([&](Conn &conn) {
            if (!conn.read_until("\r\n\r\n") || !conn.send(c.interim))
                return;
            if (c.status == 200 && conn.read_bytes(4))
                conn.send(kOk);
            else
                conn.read_to_eof();
        });
        ssock_t *s = connect_to(peer);
        ASSERT_NE(s, nullptr);
        Table extra;
        strtab_add(extra.t, "Expect", "100-Continue");
        strtab_t *reply = nullptr;
        EXPECT_EQ(http_post_request_ex(s, "http://[::1]/", nullptr, "body", 4, extra.t, &reply),
                  c.status);
        EXPECT_EQ(reply != nullptr, c.status == 200);
        strtab_delete(reply);
        http_close(s);
        EXPECT_EQ(peer.request(0), c.body_sent ? head + "body" : head);
    }
}

// ---- Reply head ----------------------------------------------------------

TEST(HttpStripHeaders, StatusAndHeaderTable)
{
    // The heads are written out byte for byte: the cases are about their
    // empty lines, line ends and line lengths.
    struct Case {
        const char *name;
        std::string input;
        int status;
        bool table;
    } cases[] = {
        {"one leading empty line", "\r\nHTTP/1.1 200 OK\r\nA: b\r\n\r\n", 200, true},
        {"two leading empty lines", "\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 500, false},
        {"bare line feeds", "HTTP/1.1 200 OK\nA: b\n\n", 200, true},
        {"not found", "HTTP/1.1 404 Not Found\r\nA: b\r\n\r\n", 404, false},
        {"no status number", "HTTP/1.1 OK\r\n\r\n", 500, false},
        {"end of stream in the head", "HTTP/1.1 200 OK\r\nA: b\r\n", 500, false},
        {"empty stream", "", 500, false},
        {"longest line", "HTTP/1.1 200 OK\r\nA: " + std::string(1023 - 3, 'x') + "\n\r\n", 200,
         true},
        {"over-long line", "HTTP/1.1 200 OK\r\nA: " + std::string(1024 - 3, 'x') + "\n\r\n", 500,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ssock_t *s = fed(c.input);
        ASSERT_NE(s, nullptr);
        strtab_t *t = nullptr;
        EXPECT_EQ(http_strip_headers(s, &t), c.status);
        EXPECT_EQ(t != nullptr, c.table);
        if (t) {
            // Every row that yields a table sends a header named A, so finding it as lower-case a
            // also checks that case is ignored.
            EXPECT_NE(strtab_get(t, "a"), nullptr);
        }
        strtab_delete(t);
        http_close(s);
    }
}

TEST(HttpStripHeaders, InterimRepliesAndContentLengthChecks)
{
    const std::string ok = qn_test::http_head("A: b\r\n");
    struct Case {
        const char *name;
        std::string input;
        int status;
        int err;  // errno after a failed head; 0: not checked
    } cases[] = {
        {"100 with header lines", "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + ok, 200, 0},
        {"102 and 103",
         "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
         "Link: </a>; rel=preload\r\nX-Interim: 1\r\n\r\n" +
             ok,
         200, 0},
        {"an interim reply and then nothing", "HTTP/1.1 100 Continue\r\n\r\n", 500, 0},
        {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 101, 0},
        {"a final status after an interim one",
         "HTTP/1.1 100 Continue\r\n\r\n"
         "HTTP/1.1 404 Not Found\r\n\r\n",
         404, 0},
        {"Content-Length repeated",
         qn_test::http_head("Content-Length: 4\r\nA: b\r\ncontent-length: 4\r\n"), 200, 0},
        {"Content-Length list of equal values",
         qn_test::http_head("A: b\r\nContent-Length: 4 , 4\t\r\n"), 200, 0},
        {"Content-Length values differ",
         qn_test::http_head("Content-Length: 4\r\nA: b\r\nContent-Length: 5\r\n"), 500, EBADMSG},
        {"Content-Length list differs", qn_test::http_head("Content-Length: 4, 40\r\n"), 500,
         EBADMSG},
        {"Content-Length with a letter", qn_test::http_head("Content-Length: 4x\r\n"), 500,
         EBADMSG},
        {"Content-Length negative", qn_test::http_head(qn_test::content_length(-1)), 500, EBADMSG},
        {"Content-Length signed", qn_test::http_head("Content-Length: +4\r\n"), 500, EBADMSG},
        {"Content-Length empty", qn_test::http_head("Content-Length: \r\n"), 500, EBADMSG},
        {"Content-Length beyond 64 bits",
         qn_test::http_head("Content-Length: 99999999999999999999\r\n"), 500, EBADMSG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool table : {true, false}) {
            ssock_t *s = fed(c.input);
            ASSERT_NE(s, nullptr);
            strtab_t *t = nullptr;
            errno = 0;
            EXPECT_EQ(http_strip_headers(s, table ? &t : nullptr), c.status);
            if (c.err != 0) {
                EXPECT_EQ(errno, c.err);
            }
            EXPECT_EQ(t != nullptr, table && c.status == 200);
            if (t) {
                EXPECT_STREQ(strtab_get(t, "A"), "b");
                EXPECT_EQ(strtab_get(t, "X-Interim"), nullptr);
                EXPECT_EQ(strtab_get(t, "Link"), nullptr);
            }
            strtab_delete(t);
            http_close(s);
        }
    }
}

TEST(HttpStripHeaders, HeaderLinesAreSplitAtTheFirstColon)
{
    ssock_t *s =
        fed(qn_test::http_head("Content-Length:   512\r\nno colon here\r\nX-Time: 12:30  \r\n") +
            "BODY");
    ASSERT_NE(s, nullptr);
    strtab_t *t = nullptr;
    ASSERT_EQ(http_strip_headers(s, &t), 200);
    EXPECT_STREQ(strtab_get(t, "Content-Length"), "512");
    EXPECT_STREQ(strtab_get(t, "content-length"), "512");
    EXPECT_STREQ(strtab_get(t, "X-Time"), "12:30  ");
    EXPECT_EQ(strtab_size(t), 2u);
    // Names keep the case they arrived in.
    std::string names;
    for (const char *k = strtab_first(t); k; k = strtab_next(t))
        names += std::string(k) + ";";
    EXPECT_NE(names.find("Content-Length;"), std::string::npos) << names;
    EXPECT_NE(names.find("X-Time;"), std::string::npos) << names;
    strtab_delete(t);
    // The body stays on the connection.
    char body[8] = {};
    EXPECT_EQ(ssock_read(s, body, sizeof body), 4);
    EXPECT_STREQ(body, "BODY");
    http_close(s);

    // Without a table the lines are read and dropped.
    s = fed(qn_test::http_head("A: b\r\n") + "X");
    EXPECT_EQ(http_strip_headers(s, nullptr), 200);
    EXPECT_EQ(ssock_read(s, body, sizeof body), 1);
    http_close(s);
}

// ---- Chunks --------------------------------------------------------------

TEST(HttpReadChunk, ReadsChunksAndTheTrailer)
{
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    ssock_t *s =
        fed("1a;name=value\r\n" + alphabet + "\r\n0x3\r\nxyz\r\n0\r\nTrailer: t\r\n\r\nNEXT");
    ASSERT_NE(s, nullptr);
    char *buf = nullptr;
    size_t n = 0;
    ASSERT_TRUE(http_read_chunk(s, &buf, &n));
    EXPECT_EQ(n, 26u);
    EXPECT_EQ(std::string(buf, n + 2), alphabet + "\r\n");
    mempool_free(mempool_default(), buf);
    ASSERT_TRUE(http_read_chunk(s, &buf, &n));
    EXPECT_EQ(std::string(buf, n), "xyz");
    mempool_free(mempool_default(), buf);
    buf = reinterpret_cast<char *>(1);
    n = 99;
    ASSERT_TRUE(http_read_chunk(s, &buf, &n));
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(n, 0u);
    char rest[8] = {};
    EXPECT_EQ(ssock_read(s, rest, sizeof rest), 4);
    EXPECT_STREQ(rest, "NEXT");
    http_close(s);
}

// A chunk far larger than the first buffer: the buffer grows while the
// chunk arrives, and every byte comes out once and in order.
TEST(HttpReadChunk, ChunkLargerThanOneStepKeepsEveryByte)
{
    // Steps of 7 visit all 26 letters before repeating, and i / 26 shifts every following run by
    // one: i = 0 gives a, 1 gives h and 26 gives b. A lost or doubled stretch therefore shows up
    // unless it is a multiple of 676 bytes.
    std::string data;
    for (int i = 0; i < 200000; ++i)
        data += char('a' + (i * 7 + i / 26) % 26);
    char hex[16];
    // The size line must be hexadecimal: 200000 becomes 30d40.
    snprintf(hex, sizeof hex, "%zx", data.size());
    // A peer sends this while the client reads. Writing it all in advance, as fed does, could
    // block once the socket buffer is full.
    Peer peer([&](Conn &c) {
        c.send(std::string(hex) + "\r\n" + data + "\r\n0\r\n\r\n");
        c.read_to_eof();
    });
    ssock_t *s = connect_to(peer);
    ASSERT_NE(s, nullptr);
    char *buf = nullptr;
    size_t n = 0;
    ASSERT_TRUE(http_read_chunk(s, &buf, &n));
    ASSERT_EQ(n, data.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 200000
    // characters.
    EXPECT_TRUE(std::string(buf, n) == data);
    mempool_free(mempool_default(), buf);
    ASSERT_TRUE(http_read_chunk(s, &buf, &n));
    EXPECT_EQ(buf, nullptr);
    http_close(s);
}

TEST(HttpReadChunk, RefusesBadChunks)
{
    // The size limit leaves room for the two line-end bytes: fffffffe is 4294967294, and adding 2
    // gives exactly 2 to the power 32, one more than 32 bits can hold. In the terminator row, 58h
    // and 59h are the codes of X and Y, found where the line end belongs.
    struct Case {
        const char *name;
        std::string input;
        const char *log;  // expected in the log output, or null
    } cases[] = {
        {"no hex digit", "zz;x\r\n", "Invalid chunked transfer coding: \"zz;x\""},
        {"bad terminator", "3\r\nabcXY", "Invalid chunk terminator: 58h 59h"},
        {"size plus 2 overflows", "fffffffe\r\n", "Chunk size too large: \"fffffffe\""},
        {"largest size", "FFFFFFFF\r\n", "Chunk size too large"},
        {"beyond 32 bits", "100000000\r\n", "Chunk size too large"},
        {"end of stream in the data", "10\r\nshort", nullptr},
        {"end of stream in the trailer", "0\r\nTrailer: t\r\n", nullptr},
        {"over-long size line", std::string(1024, '1') + "\r\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ssock_t *s = fed(c.input);
        ASSERT_NE(s, nullptr);
        char *buf = nullptr;
        size_t n = 0;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(http_read_chunk(s, &buf, &n));
        std::string log = testing::internal::GetCapturedStderr();
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        // After a failure the caller must be left with no buffer to free, even when part of the
        // data had arrived.
        EXPECT_EQ(buf, nullptr);
        http_close(s);
    }
}

// ---- Trace ---------------------------------------------------------------

TEST(HttpTrace, EchoesRequestsAndHeadersWithCredentialsMasked)
{
    int old = http_set_snoop(1);
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "single write");
        Peer peer(Peer::reply(qn_test::http_head(qn_test::content_length(0) + "X-Reply: yes\r\n")));
        ssock_t *s = connect_to(peer);
        ASSERT_NE(s, nullptr);
        Credentials cred("joe", "secret");
        Table extra;
        strtab_add(extra.t, "X-Mode", "fast");
        strtab_t *reply = nullptr;
        testing::internal::CaptureStdout();
        int rc = http_post_request_ex(s, "http://joe:secret@h/p", &cred.info, "<a/>", 4,
                                      streamed ? extra.t : nullptr, &reply);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 200);
        strtab_delete(reply);
        http_close(s);
        EXPECT_NE(out.find("POST /p HTTP/1.1\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Authorization: ********\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("<a/>"), std::string::npos) << out;
        EXPECT_NE(out.find("<a/>HTTP/1.1 200 OK\nContent-Length: 0\nX-Reply: yes\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("am9lOnNlY3JldA"), std::string::npos) << out;
        EXPECT_EQ(out.find("secret"), std::string::npos) << out;
        // The peer still got the real header.
        EXPECT_NE(peer.request(0).find("Authorization: Basic am9lOnNlY3JldA==\r\n"),
                  std::string::npos);
    }
    http_set_snoop(old);
}

TEST(HttpTrace, SilentAtLevelZero)
{
    // The level is set explicitly, so the result does not depend on what was in force before the
    // test.
    int old = http_set_snoop(0);
    Peer peer(Peer::reply(kOk));
    ssock_t *s = connect_to(peer);
    ASSERT_NE(s, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(http_get_request(s, "http://h/", nullptr, nullptr), 200);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    http_close(s);
    http_set_snoop(old);
}

}  // namespace

namespace {

// ---- Debug log and allocation failures -------------------------------------

TEST(HttpDebug, FailuresAreLoggedWhenSwitchedOn)
{
    int old = http_set_debug(1);
    testing::internal::CaptureStderr();
    // A write to a connection whose peer is gone.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    ssock_t *s = ssock_new_fd(sv[0], 1000);
    EXPECT_FALSE(http_write(s, "x", 1));
    http_close(s);

    ssock_t *none = nullptr;
    EXPECT_NE(http_open_socket("no-such-host.invalid", 80, &none), 0);
    std::string log = testing::internal::GetCapturedStderr();
    http_set_debug(old);
    EXPECT_NE(log.find("Failed to write to HTTP socket, error: 32"), std::string::npos) << log;
    EXPECT_NE(log.find("getaddrinfo failed for no-such-host.invalid, error = "), std::string::npos)
        << log;

    // Switched off, nothing is logged.
    testing::internal::CaptureStderr();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    s = ssock_new_fd(sv[0], 1000);
    EXPECT_FALSE(http_write(s, "x", 1));
    http_close(s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Makes the first allocation of a request fail, then the second, and so on, until a request gets
// through with 200. The log is searched for the password and its Base64 form at each step, since
// error paths are where request text could slip out.
TEST(HttpDebug, AllocationFailuresNeverShowTheCredentials)
{
    int old = http_set_debug(1);
    bool saw_500 = false, saw_enomem = false;
    int rc = 0;
    // The loop ends at the first n beyond the allocations a request makes; 40 keeps it finite if
    // that point is not reached.
    for (long n = 1; n < 40 && rc != 200; ++n) {
        SCOPED_TRACE(n);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The reply is waiting before the request is sent, so one thread can play both sides.
        ASSERT_EQ(write(sv[1], kOk.data(), kOk.size()), ssize_t(kOk.size()));
        ssock_t *s = ssock_new_fd(sv[0], 1000);
        // Built before the failure is armed, so that copying the two strings does not use up the
        // count.
        Credentials cred("joe", "secret");
        testing::internal::CaptureStderr();
        mempool_fail_at(n);
        rc = http_get_request(s, "http://h/", &cred.info, nullptr);
        // Disarmed straight after the call, so that the checks and clean-up below allocate
        // normally.
        mempool_fail_at(0);
        std::string log = testing::internal::GetCapturedStderr();
        // Depending on which allocation fails, the call reports 500 or -12, which is -ENOMEM. Both
        // must turn up at least once over the whole loop.
        EXPECT_TRUE(rc == 200 || rc == 500 || rc == -12) << rc;
        saw_500 |= rc == 500;
        saw_enomem |= rc == -12;
        EXPECT_EQ(log.find("secret"), std::string::npos) << log;
        EXPECT_EQ(log.find("am9lOnNlY3JldA"), std::string::npos) << log;
        http_close(s);
        // This end stays open until the request is done, since closing it earlier would make the
        // write fail for a reason other than memory.
        close(sv[1]);
    }
    http_set_debug(old);
    // Confirms that the loop stopped because a request succeeded and not because n ran out.
    EXPECT_EQ(rc, 200);
    EXPECT_TRUE(saw_500);
    EXPECT_TRUE(saw_enomem);
}

}  // namespace
