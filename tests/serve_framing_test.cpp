// quilan-serve's byte-fed request parsers on their own: the HTTP head, the
// chunked body and the session head, each input fed whole, byte by byte
// and in random pieces with the same status, bytes taken and contents.
#include <gtest/gtest.h>

#include <string>

#include "feed_splits.h"
#include "tools/serve/http_request_head.h"
#include "tools/serve/qlp_request_head.h"

namespace {

// Three table-driven tests share one set of small limits and one helper that feeds a parser and
// reduces the outcome to a status and a count of bytes taken. Each table row is replayed under
// many splits of its input, and the expected pair is the same for each split, so a parser may not
// let piece boundaries show. Status 0 means a complete head or body, a positive status is the HTTP
// error to answer with, and -1 means the input ended too early. The constant here stands in for
// the count when the parser never finished, since no real count can equal it.
constexpr size_t npos = std::string::npos;

serve::config small_config()
{
    serve::config cfg;
    cfg.max_header_bytes = 64;
    cfg.max_header_count = 3;
    cfg.max_body = 10;
    return cfg;
}

// The status, or the status at the end of the input (not a time-out) with
// npos as the bytes taken.
template <class Parser>
std::pair<int, size_t> run(Parser &p, const std::string &input, const qn_test::SplitPlan &plan)
{
    qn_test::Fed fed = qn_test::feed_plan(p, input, plan);
    // An unfinished parser has no final status yet, so it is asked what the end of input means at
    // this point.
    if (!fed.finished)
        return {p.status_at_end(false), npos};
    return {p.status(), fed.used};
}

TEST(ServeFraming, HttpRequestHeads)
{
    const serve::config cfg = small_config();
    // 20 bytes of request line: 42 left for header lines (each with CR LF).
    const std::string line20 = "POST /abcde HTTP/1.1\r\n";
    struct Case {
        const char *name;
        std::string input;
        int status;
        size_t used;
        std::string method_path;  // on success
        size_t headers;
    } cases[] = {
        {"head, body left", "POST /p?q=1 HTTP/1.1\r\nHost: x\r\nA:  v \r\n\r\nBODY", 0, 41,
         "POST /p", 2},
        {"LF only, HTTP/1.0", "GET /x HTTP/1.0\nA: 1\n\n", 0, 22, "GET /x", 1},
        {"absolute form", "GET http://h:1/y HTTP/1.1\r\n\r\n", 0, 29, "GET /y", 0},
        {"four empty lines first", "\r\n\n\r\n\nGET / HTTP/1.1\r\n\r\n", 0, 24, "GET /", 0},
        {"five empty lines", "\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400, 10, "", 0},
        {"request line of three words only", "GET /  HTTP/1.1\r\n", 400, 17, "", 0},
        {"unknown version", "GET / HTTP/2.0\r\n", 505, 16, "", 0},
        {"not a version", "GET / HTTQ/1.1\r\n", 400, 16, "", 0},
        {"obsolete folding", "GET / HTTP/1.1\r\nA: 1\r\n  more\r\n", 400, 30, "", 0},
        {"a header name that is no token", "GET / HTTP/1.1\r\nA B: 1\r\n", 400, 24, "", 0},
        {"more headers than allowed", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n", 431, 40,
         "", 0},
        {"header bytes exactly the budget", line20 + "A: " + std::string(39, 'v') + "\r\n\r\n", 0,
         68, "POST /abcde", 1},
        {"header bytes one over", line20 + "A: " + std::string(40, 'v') + "\r\n\r\n", 431, 66, "",
         0},
        {"request line one over the budget", "GET /" + std::string(60, 'x') + "\r\n", 431, 66, "",
         0},
        {"cut short", "GET / HTTP/1.1\r\nA: 1\r\n", -1, npos, "", 0},
    };
    qn_test::every_cut(cases, [&](const Case &c, const qn_test::SplitPlan &plan) {
        serve::request req;
        serve::http_head_parser p(cfg, &req);
        auto [status, used] = run(p, c.input, plan);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(used, c.used);
        if (c.status == 0) {
            EXPECT_EQ(req.method + " " + req.path, c.method_path);
            EXPECT_EQ(req.headers.size(), c.headers);
        }
    });
}

TEST(ServeFraming, ChunkedBodies)
{
    const serve::config cfg = small_config();
    struct Case {
        const char *name;
        std::string input;
        int status;
        size_t used;
        std::string body;
        int at_end_after_timeout;  // when cut short
    } cases[] = {
        {"chunks, extension, trailer", "3;x=y\r\nabc\r\n2\r\nde\n0\r\nT: 1\r\n\r\nNEXT", 0, 29,
         "abcde", 0},
        {"size with blanks", " 4 \r\nwxyz\r\n0\r\n\r\n", 0, 16, "wxyz", 0},
        {"no digits", "\r\n", 400, 2, "", 0},
        {"not hex", "3g\r\n", 400, 4, "", 0},
        {"beyond the body limit", "b\r\n", 413, 3, "", 0},
        {"two chunks beyond the limit", "6\r\nabcdef\r\n5\r\n", 413, 14, "abcdef", 0},
        {"data not followed by its line end", "3\r\nabcX\r\n", 400, 9, "abc", 0},
        {"more trailers than allowed", "0\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n", 431, 33, "",
         0},
        {"cut inside the data", "5\r\nab", -1, npos, "ab", 408},
        {"cut past the trailer count", "0\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE", 431, npos, "",
         431},
    };
    qn_test::every_cut(cases, [&](const Case &c, const qn_test::SplitPlan &plan) {
        std::string body;
        serve::chunked_body_parser p(cfg, &body);
        auto [status, used] = run(p, c.input, plan);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(body, c.body);
        if (used == npos) {
            EXPECT_EQ(p.status_at_end(true), c.at_end_after_timeout);
        }
    });
}

TEST(ServeFraming, SessionHeads)
{
    const serve::config cfg = small_config();
    struct Case {
        const char *name;
        std::string input;
        int status;
        size_t used;
        std::string user_password;
        size_t length;
    } cases[] = {
        {"whole head", "BRELIX-D/1.0\r\nUser: u\r\nPassword: p w\r\nContent-length: 5\r\n\r\n<a/>x",
         0, 59, "u:p w", 5},
        {"other lines ignored, LF only", "BRELIX-D/1.0\nX: 1\nContent-length: 0\n\n", 0, 37, ":",
         0},
        {"no length", "BRELIX-D/1.0\r\nUser: u\r\n\r\n", 411, 25, "", 0},
        {"other version", "BRELIX-D/2.0\r\n", 505, 14, "", 0},
        {"other protocol", "HTTP/1.1\r\n", 400, 10, "", 0},
        {"user twice", "BRELIX-D/1.0\r\nUser: a\r\nUser: b\r\n", 400, 32, "", 0},
        {"a line without colon", "BRELIX-D/1.0\r\nnothing\r\n", 400, 23, "", 0},
        {"length not a number", "BRELIX-D/1.0\r\nContent-length: 1x\r\n", 400, 34, "", 0},
        {"more lines than allowed", "BRELIX-D/1.0\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n", 431,
         44, "", 0},
        {"a line past the budget", "BRELIX-D/1.0\r\nUser: " + std::string(60, 'u') + "\r\n", 431,
         66, "", 0},
        {"cut short", "BRELIX-D/1.0\r\nUser: u\r\n", -1, npos, "", 0},
    };
    qn_test::every_cut(cases, [&](const Case &c, const qn_test::SplitPlan &plan) {
        serve::qlp_head head;
        serve::qlp_head_parser p(cfg, &head);
        auto [status, used] = run(p, c.input, plan);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(used, c.used);
        if (c.status == 0) {
            EXPECT_EQ(head.user + ":" + head.password, c.user_password);
            EXPECT_EQ(head.length, c.length);
        }
    });
}

}  // namespace
