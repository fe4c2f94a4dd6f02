// The byte-fed line framer and the client's head parsers built on it: each
// input gives the same lines and results whether fed whole, byte by byte or
// in random pieces, and bytes after a head are left untaken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/qlp_reply_head.h"
#include "feed_splits.h"
#include "http/reply_head.h"
#include "platform/line_framer.h"
#include "quilan/client.h"

namespace {

using quilan::detail::frame;
using quilan::detail::line_framer;
using quilan::detail::line_rules;

// Records what the framer reports: "L:<line>", "D" or "E"; finished at
// done or error.
struct Recorder {
    // Only borrowed, so the framer has to outlive the recorder.
    line_framer &framer;
    std::vector<std::string> events;

    // Has the shape feed_plan drives: it returns true once nothing more is to be fed, and *used
    // tells how many bytes were taken. One call records at most one event, so after a line it
    // returns false and the rest of the piece has to be fed again.
    bool feed(const char *data, size_t n, size_t *used)
    {
        frame f = framer.feed(data, n, used);
        // The line is copied at once, because the framer goes on to frame the next line. NUL bytes
        // survive the copy, as the "a\0b" case shows.
        if (f == frame::line)
            events.push_back("L:" + std::string(framer.text()));
        if (f == frame::done)
            events.push_back("D");
        if (f == frame::error)
            events.push_back("E");
        return f == frame::done || f == frame::error;
    }
};

// True means that the line is refused. The CR of a CR LF end is already gone when the rule sees
// the line: "ok\r\n" passes, while "a\rb\n" does not.
bool bare_cr_or_nul(std::string_view line)
{
    return line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos;
}

TEST(LineFramer, SameLinesForEveryCutOfTheInput)
{
    const line_rules raw5{5};                // 5 bytes with the line feed
    const line_rules content4{5, true};      // 4 bytes of text, CR LF or LF
    const line_rules head{64, false, true};  // an empty line ends the head
    const line_rules strict{64, false, false, bare_cr_or_nul};
    struct Case {
        const char *name;
        line_rules rules;
        std::string input;
        std::vector<std::string> events;
        size_t used;
    } cases[] = {
        {"CR LF and LF both end a line",
         head,
         "ab\r\ncd\nef\r\n\r\nBODY",
         {"L:ab", "L:cd", "L:ef", "D"},
         13},
        {"an empty line is a line outside a head", raw5, "\r\n\nx\n", {"L:", "L:", "L:x"}, 5},
        {"a lone CR inside stays", head, "a\rb\n\n", {"L:a\rb", "D"}, 5},
        {"NUL bytes stay in the line",
         head,
         std::string("a\0b\n\n", 5),
         {std::string("L:a\0b", 5), "D"},
         5},
        {"exactly the limit", raw5, "abcd\nabc\r\n", {"L:abcd", "L:abc"}, 10},
        {"one more than the limit", raw5, "abcde\n", {"E"}, 5},
        {"the CR counts against a raw limit", raw5, "abcd\r\n", {"E"}, 5},
        {"a free CR", content4, "abcd\r\nabcd\n", {"L:abcd", "L:abcd"}, 11},
        {"text one more than a free-CR limit", content4, "abcde\n", {"E"}, 6},
        {"too long without a line feed yet", raw5, "abcdefgh", {"E"}, 5},
        {"an unfinished line waits", raw5, "abc", {}, 3},
        {"a rule refuses a bare CR", strict, "ok\r\na\rb\n", {"L:ok", "E"}, 8},
        {"a rule refuses a NUL", strict, std::string("a\0\n", 3), {"E"}, 3},
    };
    qn_test::every_cut(cases, [&](const Case &c, const qn_test::SplitPlan &plan) {
        char buf[64];
        line_framer framer(buf, sizeof buf, c.rules);
        Recorder rec{framer, {}};
        qn_test::Fed fed = qn_test::feed_plan(rec, c.input, plan);
        EXPECT_EQ(rec.events, c.events);
        EXPECT_EQ(fed.used, c.used);
    });
}

TEST(LineFramer, OwnStorageGrowsWithTheLine)
{
    // Without a buffer argument the framer keeps the line in storage of its own. The limit of
    // 100001 counts the LF but not the CR, so 100000 bytes of text fit and the second line, one
    // byte longer, is refused.
    line_framer framer(line_rules{100001, true});
    const std::string line(100000, 'x');
    const std::string input = line + "\r\n" + line + "x\n";
    Recorder rec{framer, {}};
    qn_test::feed_plan(rec, input, {"whole", {input.size()}});
    // Has to stop the test on a mismatch, as both events are indexed next.
    ASSERT_EQ(rec.events.size(), 2u);
    EXPECT_EQ(rec.events[0], "L:" + line);
    EXPECT_EQ(rec.events[1], "E");
}

// ---- HTTP reply head ---------------------------------------------------

TEST(ReplyHeadParser, StatusHeadersAndBytesLeftForTheBody)
{
    // A status line of 1023 bytes: with its LF exactly the limit.
    const std::string long_line = "HTTP/1.1 200 " + std::string(1023 - 13, 'x');
    // The heads are written out byte for byte: `used` counts their bytes.
    struct Case {
        const char *name;
        std::string input;
        int result;
        std::vector<std::pair<std::string, std::string>> headers;
        size_t used;  // npos: the input ran out
    } cases[] = {
        {"head and body",
         "HTTP/1.1 200 OK\r\nA: 1\r\nB:  two \r\n\r\nBODY",
         200,
         {{"A", "1"}, {"B", "two "}},
         35},
        {"one empty line first, LF only",
         "\nHTTP/1.0 200 OK\nX-Y: z\n\nrest",
         200,
         {{"X-Y", "z"}},
         25},
        {"lines without a colon are skipped", "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n", 200, {}, 28},
        {"another status ends at its line", "HTTP/1.1 404 Not Found\r\nA: 1\r\n\r\n", 404, {}, 24},
        {"a second empty line is the status line", "\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 500, {}, 4},
        {"no status number", "SPAM SPAM\r\n\r\n", 500, {}, 11},
        {"a line of exactly the limit", long_line + "\n\r\n", 200, {}, 1026},
        {"a line one over the limit", long_line + "\r\n\r\n", 500, {}, 1024},
        {"a NUL first ends the head as C text",
         std::string("HTTP/1.1 200 OK\r\n\0x\r\nA: 1\r\n\r\n", 29),
         200,
         {},
         21},
        {"the head is cut short", "HTTP/1.1 200 OK\r\nA: 1\r\n", 500, {}, std::string::npos},
    };
    qn_test::every_cut(cases, [&](const Case &c, const qn_test::SplitPlan &plan) {
        quilan::detail::reply_head_parser head(true);
        qn_test::Fed fed = qn_test::feed_plan(head, c.input, plan);
        if (!fed.finished)
            head.end_of_input();
        EXPECT_EQ(head.result(), c.result);
        EXPECT_EQ(fed.finished ? fed.used : std::string::npos, c.used);
        strtab_t *t = head.take_table();
        ASSERT_EQ(t != nullptr, c.result == 200);
        EXPECT_EQ(strtab_size(t), c.headers.size());
        for (const auto &h : c.headers)
            EXPECT_STREQ(strtab_get(t, h.first.c_str()), h.second.c_str());
        strtab_delete(t);
    });
}

TEST(ChunkHeadParser, SizeLinesAndTrailers)
{
    using outcome = quilan::detail::chunk_head_parser::outcome;
    struct Case {
        const char *name;
        std::string input;
        outcome result;
        // Stays 0 for every outcome but data. The CR LF after the chunk has to fit in 32 bits too:
        // fffffffd + 2 is ffffffff and fits, while fffffffe + 2 overflows.
        uint32_t size;
        // A data chunk's head ends with its size line, but the last chunk's head goes on through
        // the trailers to the empty line: 3 + 6 + 2 = 11, leaving "NEXT".
        size_t used;
    } cases[] = {
        {"hex with an extension", "1a;name=value\r\nDATA", outcome::data, 26, 15},
        {"blanks and 0x", " \t0x1F\nDATA", outcome::data, 31, 7},
        {"digits up to the first other byte", "ag\r\n", outcome::data, 10, 4},
        {"last chunk and trailers", "0\r\nT: 1\r\n\r\nNEXT", outcome::last, 0, 11},
        {"last chunk, LF only", "0\n\n", outcome::last, 0, 3},
        {"no hex digit", "zz;x\r\n", outcome::invalid, 0, 6},
        {"0x alone is the digit 0", "0x\r\n\r\n", outcome::last, 0, 6},
        {"size and CR LF beyond 32 bits", "fffffffe\r\n", outcome::too_large, 0, 10},
        {"largest that fits", "fffffffd\r\n", outcome::data, 0xfffffffdu, 10},
        {"a size line too long", std::string(1024, '1') + "\n", outcome::bad_line, 0, 1024},
    };
    qn_test::every_cut(cases, [&](const Case &c, const qn_test::SplitPlan &plan) {
        quilan::detail::chunk_head_parser head;
        qn_test::Fed fed = qn_test::feed_plan(head, c.input, plan);
        // Every input in this table completes a head or breaks a rule, so end_of_input is not
        // needed here.
        ASSERT_TRUE(fed.finished);
        EXPECT_EQ(head.result(), c.result);
        EXPECT_EQ(fed.used, c.used);
        EXPECT_EQ(head.size(), c.size);
    });
}

// ---- Session reply head --------------------------------------------------

TEST(QlpReplyHead, ThreeLinesAndTheirCodes)
{
    // The heads are written out byte for byte: `used` counts their bytes.
    struct Case {
        const char *name;
        std::string input;
        int result;
        int length;
        size_t used;  // npos: the input ran out
    } cases[] = {
        {"whole head", "BRELIX-D/1.0 200\r\nContent-length: 12\r\n\r\n<doc/>", 200, 12, 40},
        {"LF only", "BRELIX-D/1.0 200\nContent-length: 3\n\nabc", 200, 3, 36},
        {"refusal ends at the status line", "BRELIX-D/1.0 401\r\n", 401, 0, 18},
        {"empty first line", "\r\nrest", QN_QLP_ERR_SERVER_DROPPED_CONNECTION, 0, 2},
        {"no status", "HTTP/1.1 200\r\n", QN_QLP_ERR_CANT_DECODE_REPLY_STATUS_LINE, 0, 14},
        {"empty second line", "BRELIX-D/1.0 200\r\n\r\n", QN_QLP_ERR_SERVER_DROPPED_CONNECTION, 0,
         20},
        {"no length", "BRELIX-D/1.0 200\r\nLength: 5\r\n",
         QN_QLP_ERR_CANT_DECODE_REPLY_CONTENT_LENGTH_LINE, 0, 29},
        {"third line not empty", "BRELIX-D/1.0 200\r\nContent-length: 5\r\nX: 1\r\n",
         QN_QLP_ERR_CANT_READ_REPLY_LINE_3, 5, 43},
        {"cut after line 1", "BRELIX-D/1.0 200\r\nConte", QN_QLP_ERR_CANT_READ_REPLY_LINE_2, 0,
         std::string::npos},
        {"cut after line 2", "BRELIX-D/1.0 200\r\nContent-length: 5\r\n",
         QN_QLP_ERR_CANT_READ_REPLY_LINE_3, 5, std::string::npos},
        {"a line of exactly 128 bytes", "BRELIX-D/1.0 401" + std::string(111, ' ') + "\n", 401, 0,
         128},
        {"128 bytes without a line feed", std::string(128, 'B') + "\n",
         QN_QLP_ERR_CANT_READ_REPLY_LINE_1, 0, 128},
    };
    qn_test::every_cut(cases, [&](const Case &c, const qn_test::SplitPlan &plan) {
        quilan::detail::qlp_reply_head head;
        qn_test::Fed fed = qn_test::feed_plan(head, c.input, plan);
        if (!fed.finished)
            head.end_of_input();
        EXPECT_EQ(head.result(), c.result);
        EXPECT_EQ(head.content_length(), c.length);
        EXPECT_EQ(fed.finished ? fed.used : std::string::npos, c.used);
    });
}

}  // namespace
