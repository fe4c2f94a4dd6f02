// quilan-serve end to end: the built binary on loopback ports, driven by
// curl (an independent HTTP client), raw sockets and a small TLS client.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <quilan/appliance.h>
#include <quilan/client.h>
#include <quilan/results.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_test_util.h"
#include "support/serve.h"
#include "support/serve_requests.h"
#include "support/certs.h"
#include "support/replies.h"

namespace {

using namespace qn_test;

// Reads one answer (head and Content-Length body) off a kept connection;
// "" when the connection ends first.
std::string read_answer(int fd)
{
    // Bytes past the first answer are dropped with this local buffer, so a caller may have only
    // one request outstanding on the connection at a time.
    std::string got;
    char buf[4096];
    for (;;) {
        // Searched again on each pass, since the blank line that ends the head can be split across
        // two reads.
        size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            // The leading line break keeps the match to the start of a header line, and a match
            // beyond the end of the head would be body text, so it counts as no length at all.
            size_t at = got.find("\r\nContent-Length: ");
            if (at == std::string::npos || at > end)
                return "";
            // 18 is the length of the searched text, line break and trailing space included, and 4
            // that of the blank line. With the head ending at offset 80 and a length of 120, the
            // whole answer is 204 bytes.
            size_t want = end + 4 + std::strtoul(got.c_str() + at + 18, nullptr, 10);
            if (got.size() >= want)
                return got.substr(0, want);
        }
        // Zero is an orderly close and a negative value an error. Either one discards a partly
        // read answer, so callers see "" and their prefix comparison fails.
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return "";
        got.append(buf, static_cast<size_t>(n));
    }
}

// Each of the four listeners must have a port of its own in the ports line before the stop is
// tried with two unfinished clients connected.
TEST(ServeStartup, PrintsPortsLineAndStopsOnSigterm)
{
    Serve s;
    ASSERT_GT(s.port("http"), 0) << s.ports_line();
    EXPECT_GT(s.port("https"), 0);
    EXPECT_GT(s.port("qlp"), 0);
    EXPECT_GT(s.port("qlps"), 0);
    // An idle kept-alive connection and a half-sent request must not hold
    // up the shutdown.
    int idle = connect_to(s.port("http"));
    // The text sent on this one lacks the blank line that would end the head, so the server is
    // left waiting for the rest of a request.
    int partial = connect_to(s.port("http"));
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(send_all(partial, "POST /apis/XMLrequest HTTP/1.1\r\nHost: x\r\n"));
    // Gives the server time to accept both connections and read the partial head. Without the
    // pause the signal could arrive before it knows of either.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int64_t start = now_ms();
    EXPECT_EQ(s.stop(4000), 0);
    EXPECT_LT(now_ms() - start, 4000);
    close(idle);
    close(partial);
}

// The stop has to run beside the client here: one thread waits for the server to exit while this
// one completes the request that the exit depends on.
TEST(ServeStartup, RequestInProgressAtSigtermIsAnsweredAsTheConnectionsLast)
{
    Serve s;
    int port = s.port("http");
    // No extra header lines are passed, so the client does not ask for a close. A "Connection:
    // close" in the reply can then only be the server's own decision.
    std::string request = raw_post(kTruvoPath, api_doc("<server-version/>"), "");
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // The head and part of the body before the stop, the rest once the
    // listener has closed: the request is still answered, and that answer
    // closes the kept-alive connection.
    ASSERT_TRUE(send_all(fd, request.substr(0, request.size() - 10)));
    // Lets the server take in the unfinished request, so that it counts as in progress when the
    // stop begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The starting value can't pass for a clean exit. The stopper thread writes the variable and
    // it is read only after the join, so no lock is needed.
    int status = -2;
    std::thread stopper([&] { status = s.stop(4000); });
    // Connecting until it is refused shows from outside that the listener has closed. The deadline
    // keeps a server that never closes it from hanging the test.
    for (int64_t deadline = now_ms() + 3000; now_ms() < deadline;) {
        int probe = connect_to(port);
        if (probe < 0)
            break;
        close(probe);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An ASSERT would return from the test with the thread still joinable, and the destructor of a
    // joinable std::thread ends the whole program. That is why the checks before the join are
    // EXPECTs.
    EXPECT_TRUE(send_all(fd, request.substr(request.size() - 10)));
    // Returns only when the server ends the connection, so getting past this line already shows
    // that the connection wasn't kept.
    std::string reply = read_to_eof(fd);
    stopper.join();
    close(fd);
    EXPECT_EQ(reply.compare(0, kHttpOk.size(), kHttpOk), 0) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_EQ(status, 0);
}

// Differs from the idle connection in the first test in that this one has already carried a
// request, so it is waiting for a next one and not for its first.
TEST(ServeStartup, ConnectionIdleAfterAnAnswerDoesNotHoldUpTheStop)
{
    Serve s;
    int fd = connect_to(s.port("http"));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, raw_post(kTruvoPath, api_doc("<server-version/>"), "")));
    // Reading the whole answer first matters: with bytes of it still to come, the connection would
    // not be idle when the stop begins.
    ASSERT_EQ(read_answer(fd).compare(0, kHttpOk.size(), kHttpOk), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The idle wait ends at once; the grace for requests in progress
    // (1 s) would show.
    int64_t start = now_ms();
    EXPECT_EQ(s.stop(4000), 0);
    EXPECT_LT(now_ms() - start, 800);
    // The server must close without sending anything more, because no request is waiting for an
    // answer.
    EXPECT_EQ(read_to_eof(fd), "");
    close(fd);
}

// Each of these must make the program exit by itself with status 2, through a bad value, an
// unreadable file or two options that contradict each other.
TEST(ServeStartup, BadOptionsRefuseToStart)
{
    std::string bin = serve_binary();
    // One of the plain range errors: ports end at 65535.
    EXPECT_EQ(run({bin, "--http-port", "70000"}).status, 2);
    EXPECT_EQ(run({bin, "--users", temp_dir() + "/no-such-file"}).status, 2);
    // The line has the right number of fields, so it is the role in the third one that has to be
    // rejected.
    std::string bad = write_file("bad-users", "admin:pw:superuser\n");
    EXPECT_EQ(run({bin, "--users", bad}).status, 2);
    EXPECT_EQ(run({bin, "--cert", "/nonexistent.pem"}).status, 2);  // no key
    EXPECT_EQ(run({bin, "--cert", "/nonexistent.pem", "--key", "/nonexistent.pem"}).status, 2);
    EXPECT_EQ(run({bin, "--max-volumes", "0"}).status, 2);
    // Each option is acceptable alone, but five volumes can't be put into a model limited to four,
    // so the two have to be checked together.
    EXPECT_EQ(run({bin, "--populate", "5", "--max-volumes", "4"}).status, 2);
    EXPECT_EQ(run({bin, "--trim-after", "-1"}).status, 2);
}

// The table runs the same document through both schemes. An accepted login must also give a passed
// result, while for a refused one just the status code counts.
TEST(ServeHttp, BasicAuthenticationOverHttpAndHttps)
{
    const auto &certs = qn_test::test_certs();
    // The verbose option makes the server log its requests, which gives the search for the
    // password at the end of the test something to look through.
    Serve s({"--cert", certs.server_cert, "--key", certs.server_key, "--verbose"});
    std::string doc = api_doc("<server-version/>");
    // The password that lacks its last letter catches a comparison that stops at the end of the
    // shorter string. The empty user stands for a request without a login.
    struct Case {
        const char *scheme;
        const char *user;
        int code;
    } cases[] = {
        {"http", "admin:s3cret", 200},
        {"http", "admin:wrong", 401},
        {"http", "", 401},
        {"http", "nobody:s3cret", 401},
        {"https", "admin:s3cret", 200},
        {"https", "admin:s3cre", 401},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " " + c.user);
        // Stays empty for plain HTTP. For HTTPS it names the test authority, so curl really
        // verifies the server's certificate instead of skipping the check.
        std::vector<std::string> tls;
        if (std::string(c.scheme) == "https")
            tls = {"--cacert", certs.ca_cert};
        CurlResult r = curl_post(url(s.port(c.scheme), kDorvanPath, c.scheme), doc, c.user, tls);
        EXPECT_EQ(r.code, c.code);
        if (c.code == 200) {
            EXPECT_TRUE(well_formed(r.body)) << r.body;
            EXPECT_NE(r.body.find("<results status=\"passed\">"), std::string::npos) << r.body;
            EXPECT_NE(r.body.find("<version>quilan-serve"), std::string::npos) << r.body;
        }
    }
    // Passwords never reach the log.
    EXPECT_EQ(s.stderr_text().find("s3cret"), std::string::npos);
}

// The order of the calls matters: the viewer's refused create has to come before its list, which
// then shows that nothing was created, and only after that does ops-1 create the volume.
TEST(ServeHttp, RolesOfFileAndOptionUsers)
{
    // The variable's name is the user's in upper case with the hyphen as an underscore, so ops-1
    // becomes OPS_1. It must be set before the server is started, as a process gets its
    // environment at its start.
    setenv("QN_SERVE_PASSWORD_OPS_1", "0ps", 1);
    Serve s({"--user", "ops-1:admin"});
    // Removed again at once so that servers started later by this test program don't inherit the
    // password.
    unsetenv("QN_SERVE_PASSWORD_OPS_1");
    std::string u = url(s.port("http"), kDorvanPath);
    std::string create = api_doc("<volume-create><volume>v</volume><size>5</size></volume-create>");
    std::string list = api_doc("<volume-list/>");
    // viewer comes from a user:password line and may only read.
    EXPECT_NE(curl_post(u, create, "viewer:v1ew").body.find("errno=\"13003\""), std::string::npos);
    EXPECT_NE(curl_post(u, list, "viewer:v1ew").body.find("<records>0</records>"),
              std::string::npos);
    EXPECT_NE(curl_post(u, create, "ops-1:0ps").body.find("<results status=\"passed\"/>"),
              std::string::npos);
    EXPECT_EQ(curl_post(u, list, "ops-1:wrong").code, 401);
}

TEST(ServeHttp, SelfSignedCertificateAndIpv6)
{
    Serve s({"--bind", "::1", "--verbose"});
    ASSERT_GT(s.port("https"), 0) << s.ports_line();
    std::string doc = api_doc("<server-version/>");
    // An IPv6 address needs brackets in a URL, and curl would read brackets as a range pattern of
    // its own. The -g option passed with each call turns that off.
    std::string u = "https://[::1]:" + std::to_string(s.port("https")) + kTruvoPath;
    // The in-memory certificate is not trusted by anyone: curl refuses it
    // unless told not to verify.
    EXPECT_EQ(curl_post(u, doc, "reader:r3ad", {"-g"}).code, 0);
    // Same request with verification off. A 200 here shows that the certificate was the reason for
    // the failure before, and not the address or the login.
    CurlResult r = curl_post(u, doc, "reader:r3ad", {"-g", "-k"});
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(well_formed(r.body));
    const std::string log = s.stderr_text();
    // The user's name and the status are expected in the log. This also proves that there is a log
    // of the request, without which the check for the password would pass on empty text.
    EXPECT_NE(log.find("user=reader status=200"), std::string::npos);
    EXPECT_EQ(log.find("r3ad"), std::string::npos);
}

// One server keeps its volumes through the whole test, so the parts depend on each other: vol1 is
// created first, must survive the table of failing calls, and is destroyed at the end.
TEST(ServeHttp, StorageModelThroughTheApi)
{
    Serve s;
    std::string u = url(s.port("http"), kTruvoPath);
    // Expects HTTP 200 even for calls that must fail, because a refused API call is reported
    // inside the results element and not by the HTTP status.
    auto call = [&](const std::string &calls, const char *user = "admin:s3cret") {
        CurlResult r = curl_post(u, api_doc(calls), user);
        EXPECT_EQ(r.code, 200);
        EXPECT_TRUE(well_formed(r.body)) << r.body;
        return r.body;
    };
    // The calls of one document run in order and see each other's effects: the size goes from
    // 1048576 to 2097152 before the list is made, so the list has to show the second value along
    // with the snapshot.
    std::string r =
        call("<volume-create><volume>vol1</volume><size>1048576</size></volume-create>"
             "<volume-snapshot><volume>vol1</volume><snapshot>s1</snapshot></volume-snapshot>"
             "<volume-resize><volume>vol1</volume><new-size>2097152</new-size></volume-resize>"
             "<volume-list/>");
    EXPECT_NE(r.find("<volume-info><name>vol1</name><size>2097152</size><state>online</state>"
                     "<snapshots><snapshot-info><name>s1</name>"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("<records>1</records>"), std::string::npos);

    // No row may change the model, since the read-only list after the loop still expects exactly
    // one record. A new row that succeeds would break that check as well as its own.
    struct Case {
        std::string calls;
        const char *user;
        // Either an error number or a part of the message, whichever tells this failure from the
        // others. The twenty-digit size, too large for 64 bits, shares its number with the
        // negative one.
        std::string expect;  // a piece of the failed result
    } cases[] = {
        {"<volume-create><volume>vol1</volume><size>10</size></volume-create>", "admin:s3cret",
         "errno=\"13043\""},
        {"<volume-create><volume>v2</volume><size>12x</size></volume-create>", "admin:s3cret",
         "Invalid integer value for input - size"},
        {"<volume-create><volume>v2</volume></volume-create>", "admin:s3cret",
         "Missing required input(s) - size"},
        {"<volume-create><volume>v2</volume><size>-5</size></volume-create>", "admin:s3cret",
         "errno=\"13041\""},
        {"<volume-create><volume>v2</volume><size>99999999999999999999</size></volume-create>",
         "admin:s3cret", "errno=\"13041\""},
        {"<volume-create><volume>bad name</volume><size>5</size></volume-create>", "admin:s3cret",
         "errno=\"13040\""},
        {"<volume-destroy><volume>vol1</volume></volume-destroy>", "admin:s3cret",
         "errno=\"13046\""},
        {"<volume-destroy><volume>vol1</volume><force>maybe</force></volume-destroy>",
         "admin:s3cret", "Invalid boolean value for input - force"},
        {"<volume-create><volume>v3</volume><size>5</size></volume-create>", "reader:r3ad",
         "errno=\"13003\""},
        {"<volume-list><volume>none</volume></volume-list>", "reader:r3ad", "errno=\"13042\""},
        {"<volume-rename/>", "admin:s3cret", "Unable to find API: volume-rename"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.calls);
        std::string body = call(c.calls, c.user);
        EXPECT_NE(body.find("status=\"failed\""), std::string::npos) << body;
        EXPECT_NE(body.find(c.expect), std::string::npos) << body;
    }
    // A read-only user may list; offline then destroy works for the admin.
    EXPECT_NE(call("<volume-list/>", "reader:r3ad").find("<records>1</records>"),
              std::string::npos);
    // The snapshot fails because the volume is offline by then, yet the calls after it still run.
    // The destroy needs no force here, unlike the same call on the online volume in the table, and
    // the list ends at zero records.
    r = call("<volume-offline><volume>vol1</volume></volume-offline>"
             "<volume-snapshot><volume>vol1</volume><snapshot>s2</snapshot></volume-snapshot>"
             "<volume-destroy><volume>vol1</volume></volume-destroy><volume-list/>");
    EXPECT_NE(r.find("errno=\"13044\""), std::string::npos) << r;  // snapshot of an offline volume
    EXPECT_NE(r.find("<records>0</records>"), std::string::npos) << r;
    // A version above the server's is refused by the framework.
    EXPECT_NE(curl_post(u, api_doc("<server-version/>", "2.0"), "admin:s3cret")
                  .body.find("errno=\"13010\""),
              std::string::npos);
}

// Covers three things with one server: reuse of a connection, a chunked request and a chunked
// reply. The reply's framing needs a raw socket, because curl decodes it before the body can be
// seen.
TEST(ServeHttp, KeepAliveAndChunkedBodies)
{
    Serve s({"--chunked-replies"});
    std::string doc = api_doc("<server-version/>");
    std::string data = write_file("ka.xml", doc);
    std::string u = url(s.port("http"), kDorvanPath);
    // Two transfers on one curl command: the second reuses the connection.
    std::vector<std::string> one = {"-s",
                                    "--max-time",
                                    "10",
                                    "-u",
                                    "admin:s3cret",
                                    "-o",
                                    "/dev/null",
                                    "-w",
                                    "%{http_code}:%{num_connects} ",
                                    "--data-binary",
                                    "@" + data,
                                    u};
    std::vector<std::string> argv = {"/usr/bin/curl"};
    // The options are given twice because curl's --next starts the following transfer with fresh
    // ones. Without the second copy that request would have no login and no body.
    argv.insert(argv.end(), one.begin(), one.end());
    argv.push_back("--next");
    argv.insert(argv.end(), one.begin(), one.end());
    // The second number of each pair counts the new connections the transfer had to open: one for
    // the first and none for the second, which shows the reuse.
    EXPECT_EQ(run(argv).out, "200:1 200:0 ");
    // A chunked request body; the chunked reply decodes to a whole document.
    CurlResult r = curl_post(u, doc, "admin:s3cret", {"-H", "Transfer-Encoding: chunked"});
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(well_formed(r.body)) << r.body;
    // Asking for the close lets the helper read up to the end of the connection instead of having
    // to know where the reply stops.
    std::string raw =
        send_and_read(s.port("http"), raw_post(kDorvanPath, doc, "Connection: close\r\n"));
    EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << raw;
}

// The slow client brackets the refusals: it connects before them and finishes after them, so it
// would show if refusing a large body disturbed another connection.
TEST(ServeHttp, OversizeBodyIsRefusedWhileOthersAreServed)
{
    Serve s({"--max-body", "2048", "--workers", "3"});
    int port = s.port("http");
    std::string doc = api_doc("<server-version/>");
    // A client that has sent half a request stays open meanwhile.
    int slow = connect_to(port);
    // Forty bytes stop well before the body, so the server has to keep this request open while it
    // handles the others.
    std::string request = raw_post(kDorvanPath, doc, "");
    ASSERT_TRUE(send_all(slow, request.substr(0, 40)));

    // The padding is plain white space after a valid call, so the size, above the limit of 2048,
    // is the only thing wrong with the document.
    std::string big = api_doc("<server-version/>" + std::string(4000, ' '));
    EXPECT_EQ(curl_post(url(port, kDorvanPath), big, "admin:s3cret").code, 413);
    // Without waiting for 100-continue, the whole body goes out first.
    EXPECT_EQ(curl_post(url(port, kDorvanPath), big, "admin:s3cret", {"-H", "Expect:"}).code, 413);
    // A chunked body states no length in advance, so the limit has to be applied to the bytes as
    // they come in.
    EXPECT_EQ(
        curl_post(url(port, kDorvanPath), big, "admin:s3cret", {"-H", "Transfer-Encoding: chunked"})
            .code,
        413);
    // The small document passes while the half-sent request is still open, which shows that the
    // refusals came from the size and that the waiting client holds nobody up.
    EXPECT_EQ(curl_post(url(port, kDorvanPath), doc, "admin:s3cret").code, 200);

    ASSERT_TRUE(send_all(slow, request.substr(40)));
    char buf[64] = {};
    // A single read may return only part of the answer, so just its first twelve bytes are used:
    // eight for the protocol version, a space and three digits.
    ASSERT_GT(recv(slow, buf, sizeof buf - 1, 0), 12);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
    close(slow);
}

// These refusals leave the server unsure where a next request would begin, or come before the body
// was read, so each of them must also close the connection. The refused login at the end is the
// contrast: its body is read and the connection goes on.
TEST(ServeHttp, MalformedAndRefusedRequests)
{
    // The limit is one below the nine filler lines built next, so they exceed it whatever other
    // headers the request carries.
    Serve s({"--max-headers", "8"});
    int port = s.port("http");
    std::string doc = api_doc("<server-version/>");
    std::string many;
    for (int i = 0; i < 9; ++i)
        many += "X-Filler-" + std::to_string(i) + ": 1\r\n";
    // Strings that hold NUL bytes are built with an explicit length, 12 for the binary one and 11
    // for the body, as they would otherwise end at the first NUL. The requests with two lengths,
    // or a length and chunks, add only the second of them: raw_post already writes a
    // Content-Length.
    struct Case {
        const char *what;
        std::string request;
        const char *status_line;
    } cases[] = {
        {"garbage", "this is not http at all\r\n\r\n", "HTTP/1.1 400 "},
        {"binary", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\r\n\r\n", 12), "HTTP/1.1 400 "},
        {"no version", "POST /apis/XMLrequest\r\n\r\n", "HTTP/1.1 400 "},
        {"HTTP/2.0", "POST /apis/XMLrequest HTTP/2.0\r\n\r\n", "HTTP/1.1 505 "},
        {"header folding", raw_post(kTruvoPath, doc, "X-A: 1\r\n continued\r\n"), "HTTP/1.1 400 "},
        {"too many headers", raw_post(kTruvoPath, doc, many), "HTTP/1.1 431 "},
        {"header too long", raw_post(kTruvoPath, doc, "X-Big: " + std::string(20000, 'b') + "\r\n"),
         "HTTP/1.1 431 "},
        {"length and chunked", raw_post(kTruvoPath, doc, "Transfer-Encoding: chunked\r\n"),
         "HTTP/1.1 400 "},
        {"two lengths", raw_post(kTruvoPath, doc, "Content-Length: 3\r\n"), "HTTP/1.1 400 "},
        {"bad chunk size",
         "POST /apis/XMLrequest HTTP/1.1\r\nHost: x\r\nAuthorization: Basic "
         "YWRtaW46czNjcmV0\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400 "},
        {"gzip coding",
         "POST /apis/XMLrequest HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         "HTTP/1.1 501 "},
        {"no length", "POST /apis/XMLrequest HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 411 "},
        {"GET", "GET /apis/XMLrequest HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 "},
        {"unknown path", raw_post("/index.html", doc, ""), "HTTP/1.1 404 "},
        {"NUL in body", raw_post(kTruvoPath, std::string("<quilan/>\0x", 11), ""), "HTTP/1.1 400 "},
        {"unknown expectation", raw_post(kTruvoPath, doc, "Expect: something-else\r\n"),
         "HTTP/1.1 417 "},
        // Refused before the body is asked for: the connection cannot go on.
        {"continue without login",
         "POST /apis/XMLrequest HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
         "10\r\n\r\n",
         "HTTP/1.1 401 "},
    };
    // A reply is read until the connection ends, and the trailing space in each expected status
    // line makes sure that the whole three-digit code is compared.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string reply = send_and_read(port, c.request);
        EXPECT_EQ(reply.compare(0, std::strlen(c.status_line), c.status_line), 0) << reply;
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    }
    // A refused login keeps the connection: the next request on it is served.
    std::string bad =
        "POST /apis/XMLrequest HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46eA==\r\n"
        "Content-Length: " +
        std::to_string(doc.size()) + "\r\n\r\n" + doc;
    // Both requests go out together, so the server must skip exactly the refused request's body to
    // find the start of the next. Their replies arrive joined in one string: the 401 at its start
    // and the 200 somewhere after it.
    std::string reply =
        send_and_read(port, bad + raw_post(kTruvoPath, doc, "Connection: close\r\n"));
    EXPECT_EQ(reply.compare(0, 13, "HTTP/1.1 401 "), 0) << reply;
    EXPECT_NE(reply.find("WWW-Authenticate: Basic"), std::string::npos);
    EXPECT_NE(reply.find(kHttpOk), std::string::npos) << reply;
}

// Requests are put together by hand instead of with raw_post because the Host line itself is under
// test. The rows that are served come first and show that the common parts are fine, so a refusal
// is due to the line that differs.
TEST(ServeHttp, FramingIsStrictWhereHttpIs)
{
    Serve s;
    const int port = s.port("http");
    const std::string doc = api_doc("<server-version/>");
    const std::string length = "Content-Length: " + std::to_string(doc.size()) + "\r\n";
    const std::string chunked = "\r\n" + [&] {
        char size[16];
        // Chunk sizes are written in hexadecimal: a document of 200 bytes is announced as c8. The
        // text built here starts with the line break that ends the headers and finishes with the
        // zero chunk.
        std::snprintf(size, sizeof size, "%zx", doc.size());
        return std::string(size) + "\r\n" + doc + "\r\n0\r\n\r\n";
    }();
    // Every request below is whole and has the admin's credentials; only
    // the named lines differ.
    auto request = [](const std::string &version, const std::string &lines) {
        // Nothing here ends the headers: the caller's lines must bring the blank line and the
        // body. The close is requested each time so that reading to the end of the connection
        // works for served requests too.
        return "POST /apis/XMLrequest " + version +
               "\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n" + "Connection: close\r\n" + lines;
    };
    // In the row with the NUL, the length of 20 counts the two header lines with their line
    // breaks, and the space after the NUL keeps the digit 2 from being read as part of the octal
    // escape.
    const struct {
        const char *what;
        std::string request;
        int status;
    } cases[] = {
        {"served: Host with a port",
         request("HTTP/1.1", "Host: 127.0.0.1:80\r\n" + length + "\r\n" + doc), 200},
        {"served: HTTP/1.0 without Host", request("HTTP/1.0", length + "\r\n" + doc), 200},
        {"served: chunked",
         request("HTTP/1.1", "Host: x\r\nTransfer-Encoding: chunked\r\n" + chunked), 200},
        {"no Host", request("HTTP/1.1", length + "\r\n" + doc), 400},
        {"two Host lines", request("HTTP/1.1", "Host: x\r\nHost: y\r\n" + length + "\r\n" + doc),
         400},
        {"bare CR in a header line",
         request("HTTP/1.1", "Host: x\r\nX-A: 1\r2\r\n" + length + "\r\n" + doc), 400},
        {"NUL in a header line",
         request("HTTP/1.1", std::string("Host: x\r\nX-A: 1\0 2\r\n", 20) + length + "\r\n" + doc),
         400},
        {"chunked twice in one line",
         request("HTTP/1.1", "Host: x\r\nTransfer-Encoding: chunked, chunked\r\n" + chunked), 400},
        {"chunked on two lines",
         request("HTTP/1.1",
                 "Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n" +
                     chunked),
         400},
        {"chunked not last",
         request("HTTP/1.1", "Host: x\r\nTransfer-Encoding: chunked, gzip\r\n" + chunked), 400},
        {"a coding without chunked",
         request("HTTP/1.1", "Host: x\r\nTransfer-Encoding: gzip\r\n" + chunked), 400},
        {"an unknown coding before chunked",
         request("HTTP/1.1", "Host: x\r\nTransfer-Encoding: gzip, chunked\r\n" + chunked), 501},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string reply = send_and_read(port, c.request);
        // Has to stop the test rather than go on, because the next line reads from the tenth byte
        // of the reply, which a short or empty one doesn't have.
        ASSERT_GT(reply.size(), 12u) << reply;
        // "HTTP/1.1 " takes nine bytes, so the number starts at offset 9, and atoi stops at the
        // space behind it.
        EXPECT_EQ(std::atoi(reply.c_str() + 9), c.status) << reply;
        if (c.status == 200)
            EXPECT_NE(reply.find("status=\"passed\""), std::string::npos) << reply;
        else
            EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    }
}

// The two limits are told apart by what the client sees: silence and a close where no request had
// begun, an answer where one had.
TEST(ServeHttp, IdleAndReadTimeOuts)
{
    Serve s({"--idle-timeout", "200", "--read-timeout", "300"});
    int port = s.port("http");
    // An idle connection is closed, a stalled request head gets 408.
    int idle = connect_to(port);
    int stalled = connect_to(port);
    ASSERT_TRUE(send_all(stalled, "POST /apis/XMLrequest HTTP/1.1\r\n"));
    int64_t start = now_ms();
    // Reading the idle connection first loses nothing, since the answer to the stalled one waits
    // in its socket meanwhile. The time check below covers both.
    EXPECT_EQ(read_to_eof(idle), "");
    std::string timed_out = read_to_eof(stalled);
    EXPECT_EQ(timed_out.compare(0, 13, "HTTP/1.1 408 "), 0) << timed_out;
    EXPECT_LT(now_ms() - start, 3000);
    close(idle);
    close(stalled);
}

TEST(ServeHttp, KeptConnectionIdlesOutAfterItsTimeoutOnly)
{
    Serve s({"--idle-timeout", "600"});
    int fd = connect_to(s.port("http"));
    ASSERT_GE(fd, 0);
    const std::string request = raw_post(kTruvoPath, api_doc("<server-version/>"), "");
    // Requests that come within the idle time are served on the same
    // connection; after the last answer it closes once that time passed.
    for (int delay_ms : {0, 250, 250}) {
        // The pauses of 250 ms are each below the idle time of 600 ms, so the connection must
        // still be open for the second and third request.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ASSERT_TRUE(send_all(fd, request));
        ASSERT_EQ(read_answer(fd).compare(0, kHttpOk.size(), kHttpOk), 0) << delay_ms;
    }
    int64_t start = now_ms();
    EXPECT_EQ(read_to_eof(fd), "");
    int64_t idle = now_ms() - start;
    // Shows that each request starts the idle time afresh. Counted from the first answer, the 600
    // ms would be over about 100 ms after the last one. The bound is below 600 because the clock
    // here starts a little later than the server's.
    EXPECT_GE(idle, 500);
    EXPECT_LT(idle, 3000);
    close(fd);
}

// The limit counts connections and not requests, and it is shared by the listeners: three on the
// HTTP port also shut out one on the QLP port.
TEST(ServeHttp, ConnectionsBeyondTheLimitAreTurnedAway)
{
    // One loop accepts in the order of connecting, so the held connections
    // are counted before the one that must be turned away.
    Serve s({"--max-connections", "3", "--loops", "1"});
    int port = s.port("http");
    // Three open connections, silent or half-way through a head, are the
    // limit; the fourth is turned away at once, on any listener.
    int held[3];
    // The reference stores each descriptor in the array. The connections must stay open, as a
    // closed one would free its place.
    for (int &fd : held) {
        fd = connect_to(port);
        ASSERT_TRUE(send_all(fd, "POST /apis/XMLrequest HTTP/1.1\r\n"));
    }
    // Nothing is sent, so the 503 must come on connecting, before the server has seen a request.
    std::string busy = send_and_read(port, "");
    EXPECT_EQ(busy.compare(0, 13, "HTTP/1.1 503 "), 0) << busy;
    EXPECT_EQ(send_and_read(s.port("qlp"), ""), "BRELIX-D/1.0 503\r\n");
    // Once one has gone, a new connection is served.
    close(held[0]);
    std::string reply;
    // The server learns of the closed connection a moment later, so a 503 is tried again for up to
    // three seconds. A different reply ends the loop and is judged below it.
    for (int64_t deadline = now_ms() + 3000; now_ms() < deadline;) {
        reply = send_and_read(
            port, raw_post(kTruvoPath, api_doc("<server-version/>"), "Connection: close\r\n"));
        if (reply.compare(0, 13, "HTTP/1.1 503 ") != 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(reply.compare(0, kHttpOk.size(), kHttpOk), 0) << reply;
    for (int fd : {held[1], held[2]})
        close(fd);
}

// The same kind of request goes over the plain port and then inside TLS. The plain part reads
// until the server closes, the TLS part until the reply parses as complete.
TEST(ServeQlp, SessionProtocolOverRawSocketAndTls)
{
    Serve s;
    std::string doc = api_doc("<server-version/>");
    int status = 0;
    std::string reply_doc;
    std::string reply = send_and_read(s.port("qlp"), qlp_request("admin", "s3cret", doc));
    ASSERT_TRUE(parse_qlp_reply(reply, &status, &reply_doc)) << reply;
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(well_formed(reply_doc)) << reply_doc;
    EXPECT_NE(reply_doc.find("<results status=\"passed\">"), std::string::npos);

    // The replies are compared as whole strings: a refusal is a bare status line with no header,
    // length or document after it.
    struct Case {
        std::string request;
        const char *reply;
    } cases[] = {
        {qlp_request("admin", "wrong", doc), "BRELIX-D/1.0 401\r\n"},
        {"BRELIX-D/1.1\r\nUser: admin\r\n\r\n", "BRELIX-D/1.0 505\r\n"},
        {"HELLO\r\n\r\n", "BRELIX-D/1.0 400\r\n"},
        {"BRELIX-D/1.0\r\nUser: admin\r\nPassword: s3cret\r\n\r\n", "BRELIX-D/1.0 411\r\n"},
        {"BRELIX-D/1.0\r\nUser: admin\r\nPassword: s3cret\r\nContent-length: 99999999\r\n\r\n",
         "BRELIX-D/1.0 413\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(send_and_read(s.port("qlp"), c.request), c.reply);
    }

    // The same exchange inside TLS on the QLP-S port.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    // A new client context doesn't verify the peer unless told to, which is what lets the
    // handshake succeed here although the server was given no certificate.
    ASSERT_NE(ctx, nullptr);
    int fd = connect_to(s.port("qlps"));
    ASSERT_GE(fd, 0);
    SSL *ssl = SSL_new(ctx);
    // The SSL object doesn't take over a descriptor set in this way, so the socket has to be
    // closed separately after SSL_free.
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    std::string req = qlp_request("reader", "r3ad", doc);
    ASSERT_EQ(SSL_write(ssl, req.data(), static_cast<int>(req.size())),
              static_cast<int>(req.size()));
    std::string got;
    char buf[4096];
    int n;
    // One read can return just a part of the reply, so the text is parsed again after each one.
    // The loop ends at the first complete reply or when a read yields nothing more.
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<size_t>(n));
        if (parse_qlp_reply(got, &status, &reply_doc))
            break;
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    // Needed although the loop parsed already: it may have ended on a failed read, and status
    // would then still hold the 200 of the plain exchange.
    ASSERT_TRUE(parse_qlp_reply(got, &status, &reply_doc)) << got;
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(well_formed(reply_doc));
}

// The rows of the table share one appliance and run in order, so what an early row sets, copies or
// commits is what a later row shows, lists or is refused.
TEST(ServeAppliance, AdminCommandsAndStatistics)
{
    Serve s;
    std::string u = url(s.port("http"), kAppliancePath);
    auto run_cmd = [&](const std::string &body, const char *user = "admin:s3cret") {
        CurlResult r = curl_post(u, appliance_doc(body), user);
        EXPECT_EQ(r.code, 200);
        EXPECT_TRUE(well_formed(r.body)) << r.body;
        // The root element, with its namespace, must start right after the first line of the reply
        // and be followed directly by the results.
        EXPECT_EQ(r.body.find("<quilan version='1.0' xmlns='http://quilan.example/jorvelle/admin'>"
                              "<results"),
                  r.body.find('\n') + 1)
            << r.body;
        return r.body;
    };
    // Some expectations come from earlier rows. /tmp/m can't be removed because it was renamed to
    // /tmp/n, and boots is 2 because of the reboot above it. The clone shows just k1 and k2 since
    // the configuration was emptied first. Its value is escaped twice: the apostrophe in v'2
    // becomes &apos; inside the inner document and &amp;apos; in the reply.
    struct Case {
        std::string body;
        const char *user;
        std::string expect;
    } cases[] = {
        {"<set><key name='a&amp;b'>x &lt; y</key></set>", "admin:s3cret",
         "<results status='passed'/>"},
        {"<show><key name='a&amp;b'/></show>", "reader:r3ad", "<value>x &lt; y</value>"},
        {"<set><key name='z'>1</key></set>", "reader:r3ad", "reason='Permission denied'"},
        {"<clear><key name='a&amp;b'/></clear>", "admin:s3cret", "status='passed'"},
        {"<show><key name='a&amp;b'/></show>", "admin:s3cret", "status='failed'"},
        {"<file_copy src='/etc/motd' dst='/tmp/m'/>", "admin:s3cret", "status='passed'"},
        {"<file_rename src='/tmp/m' dst='/tmp/n'/>", "admin:s3cret", "status='passed'"},
        {"<file_read src='/tmp/n' />", "reader:r3ad",
         "<value>quilan-serve cache appliance\n</value>"},
        {"<file_remove src='/tmp/m'/>", "admin:s3cret", "reason='No such file: /tmp/m'"},
        {"<download type='VIRNO'><url src='http://img.example/VIRNO-2.img'/></download>",
         "admin:s3cret", "status='passed'"},
        {"<commit type='VIRNO'><file name='VIRNO-2.img'/></commit>", "admin:s3cret",
         "status='passed'"},
        {"<remove type='VIRNO'><file name='VIRNO-2.img'/></remove>", "admin:s3cret",
         "Image is committed"},
        {"<list type='VIRNO'/>", "reader:r3ad",
         "<file name='VIRNO-1.0.0.img'/><file name='VIRNO-2.img'/>"},
        {"<initialize type='config' option='empty'/>", "admin:s3cret", "status='passed'"},
        {"<configure><key name='k1'>v1</key><key name='k2'>v&apos;2</key></configure>",
         "admin:s3cret", "status='passed'"},
        {"<clone/>", "reader:r3ad",
         "<value>&lt;configure&gt;&lt;key name=&apos;k1&apos;&gt;v1&lt;/key&gt;&lt;key "
         "name=&apos;k2&apos;&gt;v&amp;apos;2&lt;/key&gt;&lt;/configure&gt;</value>"},
        {"<reboot/>", "admin:s3cret", "<results status='passed'/>"},
        {"<frobnicate/>", "admin:s3cret", "reason='Unknown command: frobnicate'"},
        {"<stats name='streaming' type='general'>\n<attributes>\n<attribute name='boots'/>\n"
         "</attributes>\n</stats>",
         "reader:r3ad", "<results status='passed'><attrs name='boots'>2</attrs></results>"},
        {"<stats name='streaming' type='server'>\n<attributes sort='bytes' limit='2'>\n"
         "<attribute name='name'/>\n</attributes>\n</stats>",
         "reader:r3ad",
         "<item><attrs name='name'>origin-c</attrs></item><item><attrs name='name'>origin-a</attrs>"
         "</item></results>"},
        {"<stats name='streaming' type='client'>\n<selection>\n<select "
         "name='rtsp://origin-c.example/news'/>\n</selection>\n<attributes>\n<attribute "
         "name='address'/>\n</attributes>\n</stats>",
         "reader:r3ad",
         "<results status='passed'><item><attrs "
         "name='address'>192.0.2.11</attrs></item></results>"},
        {"<stats name='streaming' type='general'><attributes><attribute "
         "name='nope'/></attributes></stats>",
         "reader:r3ad", "reason='Unknown statistic: nope'"},
    };
    // Keep the rows in their order when adding one, as reordering them changes the state that
    // later rows rely on.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        std::string r = run_cmd(c.body, c.user);
        EXPECT_NE(r.find(c.expect), std::string::npos) << r;
    }
    // A document type with declarations is refused rather than expanded.
    std::string dtd = "<?xml version='1.0'?><!DOCTYPE quilan [<!ENTITY a 'aaaa'>]>"
                      "<quilan xmlns='http://quilan.example/jorvelle/admin'><show><key "
                      "name='&a;'/></show></quilan>";
    CurlResult r = curl_post(u, dtd, "admin:s3cret");
    EXPECT_NE(r.body.find("reason='Declarations in the document type are not accepted'"),
              std::string::npos)
        << r.body;
    // An API document on the shared path still reaches the API server.
    r = curl_post(u, api_doc("<server-version/>"), "admin:s3cret");
    // The path is the same as for the commands above, so the server has to choose the handler by
    // the document and not by the address.
    EXPECT_NE(r.body.find("<version>quilan-serve"), std::string::npos) << r.body;
}

// ---- The library's own clients against quilan-serve -----------------------

using qn_test::ElemFree;
using qn_test::Handle;
using qn_test::start_library;
using Result = std::unique_ptr<qn_elem_t, ElemFree>;

// Drives the server with the library's client, so both ends of each protocol are checked against
// each other. The table shares one server, while each row gets a handle of its own.
TEST(ServeWithLibraryClients, ApiOverEveryTransport)
{
    start_library();
    const auto &certs = qn_test::test_certs();
    Serve s({"--cert", certs.server_cert, "--key", certs.server_key});
    struct Case {
        const char *name;
        qn_server_transport_t transport;
        const char *listener;
    } cases[] = {
        {"http", QN_SERVER_TRANSPORT_HTTP, "http"},
        {"https", QN_SERVER_TRANSPORT_HTTPS, "https"},
        {"qlp", QN_SERVER_TRANSPORT_QLP, "qlp"},
        {"qlps", QN_SERVER_TRANSPORT_QLPS, "qlps"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Handle h(qn_server_open("127.0.0.1", 1, 21));
        ASSERT_TRUE(h);
        // The two families are set up by different calls: HTTP and HTTPS take the port together
        // with the transport, while QLP and QLPS set the type first and the port after it.
        if (c.transport == QN_SERVER_TRANSPORT_HTTP || c.transport == QN_SERVER_TRANSPORT_HTTPS) {
            ASSERT_TRUE(qn_server_set_transport(h.get(), c.transport, nullptr, s.port(c.listener)));
            ASSERT_TRUE(qn_server_set_server_type(h.get(), QN_SERVER_TYPE_TRUVO));
            ASSERT_TRUE(qn_server_set_keep_alive(h.get(), 1));
            if (c.transport == QN_SERVER_TRANSPORT_HTTPS) {
                // The authority's certificate is loaded before verification is switched on, so the
                // HTTPS row passes only if the server's certificate really checks out.
                ASSERT_TRUE(qn_server_set_ca_certs(h.get(), certs.ca_cert.c_str()));
                ASSERT_TRUE(qn_server_set_server_cert_verification(h.get(), 1));
            }
        } else {
            ASSERT_TRUE(qn_server_set_transport_type(h.get(), c.transport, nullptr));
            ASSERT_TRUE(qn_server_set_port(h.get(), s.port(c.listener)));
        }
        // Set after the transport, which refuses HTTPS with a time-out set.
        ASSERT_TRUE(qn_server_set_timeout(h.get(), 5));
        ASSERT_TRUE(qn_server_set_admin_user(h.get(), "admin", "s3cret"));
        // The name includes the transport because the volumes of earlier rows are still there, and
        // creating the same name again would be refused.
        std::string vol = std::string("vol_") + c.name;
        // The arguments after the call's name are pairs of a name and a value, ended by a null
        // pointer. Leaving that out would make the library read past them.
        Result created(qn_server_invoke(h.get(), "volume-create", "volume", vol.c_str(), "size",
                                        "4096", nullptr));
        ASSERT_TRUE(created);
        EXPECT_TRUE(qn_results_status(created.get())) << qn_results_reason(created.get());
        // The second call travels on the kept connection over HTTP(S).
        Result listed(qn_server_invoke(h.get(), "volume-list", "volume", vol.c_str(), nullptr));
        ASSERT_TRUE(listed);
        EXPECT_TRUE(qn_results_status(listed.get())) << qn_results_reason(listed.get());
        qn_elem_t *info = qn_elem_child(qn_elem_child(listed.get(), "volumes"), "volume-info");
        EXPECT_STREQ(qn_child_get_string(info, "name"), vol.c_str());
        // The zero is the value returned when the element is missing, so a missing size can't be
        // taken for 4096.
        EXPECT_EQ(qn_child_get_int64(info, "size", 0), 4096);

        // Changes the password on a handle that has already made calls, so the new login has to be
        // used at once and not the one that worked before.
        ASSERT_TRUE(qn_server_set_admin_user(h.get(), "admin", "nope"));
        Result refused(qn_server_invoke(h.get(), "server-version", nullptr));
        // A refused login still yields a result object, which carries the failure and its error
        // number. It has to be freed like the others.
        ASSERT_TRUE(refused);
        EXPECT_FALSE(qn_results_status(refused.get()));
        EXPECT_EQ(qn_results_errno(refused.get()), 13002);
    }
}

// Follows one key through the appliance client: the title set at the start is read back singly
// here and again by the multi-host call at the end, so the server must stay the same throughout.
TEST(ServeWithLibraryClients, ApplianceCommands)
{
    start_library();
    Serve s;
    int port = s.port("http");
    AuthInfo admin{const_cast<char *>("admin"), const_cast<char *>("s3cret"), nullptr};
    AuthInfo reader{const_cast<char *>("reader"), const_cast<char *>("r3ad"), nullptr};
    AuthInfo wrong{const_cast<char *>("admin"), const_cast<char *>("x"), nullptr};

    // The value holds the characters that XML reserves, so it comes back unchanged only if client
    // and server both escape and unescape it.
    EXPECT_EQ(jv_api_set("127.0.0.1", port, &admin, "web.title", "a <b> & 'c'", nullptr),
              JV_API_SUCCESS);
    char value[64] = "";
    EXPECT_EQ(jv_api_show("127.0.0.1", port, &reader, "web.title", value, sizeof value, nullptr),
              JV_API_SUCCESS);
    EXPECT_STREQ(value, "a <b> & 'c'");
    // A wrong password has a return code of its own. The reboot below uses a valid login without
    // the right to run it, and gives the general -1 together with a message.
    EXPECT_EQ(jv_api_show("127.0.0.1", port, &wrong, "web.title", value, sizeof value, nullptr),
              JV_API_AUTH_ERROR);

    char *errors = nullptr;
    EXPECT_EQ(jv_api_reboot("127.0.0.1", port, &reader, &errors), -1);
    ASSERT_NE(errors, nullptr);
    EXPECT_STREQ(errors, "User reader may not run reboot");
    // The message was allocated from the default memory pool and belongs to the caller, so it goes
    // back to that pool and not to free().
    mempool_free(mempool_default(), errors);

    ptrarray_t *images = nullptr;
    ASSERT_EQ(jv_api_list("127.0.0.1", port, &reader, &images), JV_API_SUCCESS);
    // Stops the test if the count is wrong, because the next line takes element 0 without looking.
    ASSERT_EQ(ptrarray_size(images), 1u);
    EXPECT_STREQ(static_cast<const char *>(ptrarray_get(images, 0)), "VIRNO-1.0.0.img");
    ptrarray_delete(images);

    // Made without a destructor because its entries are string literals, which must not be freed
    // with the array.
    ptrarray_t *names = ptrarray_new(nullptr);
    ptrarray_append(names, const_cast<char *>("name"));
    ptrarray_append(names, const_cast<char *>("sessions"));
    ptrarray_t *servers = nullptr;
    // Asks for two columns, sorted by sessions and cut to two rows, so the server with the most
    // sessions is the first element.
    ASSERT_EQ(jv_api_stats_server("127.0.0.1", port, &reader, names, "sessions", 2, &servers),
              JV_API_SUCCESS);
    ptrarray_delete(names);
    ASSERT_EQ(ptrarray_size(servers), 2u);
    auto *top = static_cast<strtab_t *>(ptrarray_get(servers, 0));
    EXPECT_STREQ(strtab_get(top, "name"), "origin-c");
    EXPECT_STREQ(strtab_get(top, "sessions"), "27");
    ptrarray_delete(servers);

    // The multi-host runner writes HTTP/1.0 without a Host header.
    ptrarray_t *hosts = ptrarray_new(reinterpret_cast<ptrarray_destructor_t>(strtab_delete));
    strtab_t *h = strtab_new();
    strtab_add(h, "host", "127.0.0.1");
    strtab_add_num(h, "port", port);
    // Only the address of the local login is handed over, so that variable must outlive the use of
    // this table.
    strtab_add_ptr(h, "auth", &reader);
    ptrarray_append(hosts, h);
    strtab_t *values = nullptr;
    // Fills a table keyed by host name, which is why the value is looked up under the address
    // given above. The 5 limits how long the call may wait.
    EXPECT_EQ(jv_api_show_multi(hosts, "web.title", &values, 5), JV_API_SUCCESS);
    ASSERT_NE(values, nullptr);
    EXPECT_STREQ(strtab_get(values, "127.0.0.1"), "a <b> & 'c'");
    strtab_delete(values);
    // Also deletes the host table inside, through the destructor given when the array was made, so
    // h must not be deleted separately.
    ptrarray_delete(hosts);
}

}  // namespace
