// The HTTP/1 parsers that the client, the appliance client and quilan-serve
// share: Content-Length values, token lists and transfer codings, request,
// header and status lines, chunk sizes and chunked bodies, and their
// independence of the locale.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <clocale>
#include <cstdint>
#include <string>

#include "feed_splits.h"
#include "http/http1_chunked.h"
#include "http/http1_fields.h"
#include "http/reply_head.h"

namespace {

using namespace quilan::detail;

TEST(Http1Parse, ContentLengthValues)
{
    constexpr auto single = length_syntax::single;
    constexpr auto list = length_syntax::equal_list;
    struct Case {
        const char *value;
        length_syntax syntax;
        length_status status;
        uint64_t length;
    } cases[] = {
        {"0", single, length_status::ok, 0},
        {" 42\t", single, length_status::ok, 42},
        {"007", single, length_status::ok, 7},
        {"18446744073709551615", single, length_status::ok, UINT64_MAX},
        {"18446744073709551616", single, length_status::overflow, 0},
        {"99999999999999999999999", list, length_status::overflow, 0},
        {"", single, length_status::invalid, 0},
        {" ", list, length_status::invalid, 0},
        {"4x", single, length_status::invalid, 0},
        {"+4", single, length_status::invalid, 0},
        {"-1", list, length_status::invalid, 0},
        {"0x10", single, length_status::invalid, 0},
        {"4 4", list, length_status::invalid, 0},
        {"4,4", single, length_status::invalid, 0},
        {"4 , 4\t", list, length_status::ok, 4},
        {"4, 40", list, length_status::conflict, 0},
        {"4,,4", list, length_status::invalid, 0},
        {"4,", list, length_status::invalid, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        content_length cl(c.syntax);
        EXPECT_EQ(cl.add(c.value), c.status == length_status::ok);
        EXPECT_EQ(cl.status(), c.status);
        if (c.status == length_status::ok) {
            EXPECT_EQ(cl.value(), c.length);
        }
    }
}

TEST(Http1Parse, ContentLengthOverSeveralLines)
{
    content_length same(length_syntax::single);
    EXPECT_TRUE(same.add("4"));
    EXPECT_TRUE(same.add("04"));
    EXPECT_EQ(same.status(), length_status::ok);
    EXPECT_EQ(same.value(), 4u);

    content_length differ(length_syntax::single);
    EXPECT_TRUE(differ.add("4"));
    EXPECT_FALSE(differ.add("5"));
    EXPECT_EQ(differ.status(), length_status::conflict);

    // The first failure stays, whatever comes after it.
    content_length bad(length_syntax::equal_list);
    EXPECT_FALSE(bad.add("x"));
    EXPECT_FALSE(bad.add("4"));
    EXPECT_EQ(bad.status(), length_status::invalid);
    EXPECT_TRUE(bad.failed());
    EXPECT_FALSE(content_length(length_syntax::single).failed());
}

TEST(Http1Parse, TokenListsAndTransferCodings)
{
    EXPECT_TRUE(list_has_token("keep-alive, CLOSE", "close"));
    EXPECT_TRUE(list_has_token(" , ,close ,", "close"));
    EXPECT_FALSE(list_has_token("closed", "close"));
    EXPECT_FALSE(list_has_token("foo close", "close"));  // one element
    EXPECT_FALSE(list_has_token("", "close"));

    using verdict = transfer_codings::verdict;
    struct Case {
        std::vector<const char *> lines;
        verdict result;
    } cases[] = {
        {{"chunked"}, verdict::chunked},           {{"Chunked ; q=1"}, verdict::chunked},
        {{"gzip, chunked"}, verdict::unsupported}, {{"gzip", "chunked"}, verdict::unsupported},
        {{"chunked, gzip"}, verdict::unframable},  {{"chunked", "chunked"}, verdict::unframable},
        {{", ;x"}, verdict::unframable},           {{"gzip"}, verdict::unframable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines[0]);
        transfer_codings codings;
        for (const char *line : c.lines)
            codings.add(line);
        EXPECT_EQ(codings.result(), c.result);
    }
}

TEST(Http1Parse, RequestLines)
{
    using status = request_line_status;
    struct Case {
        const char *line;
        status result;
        const char *method;
        const char *path;
        int minor;
    } cases[] = {
        {"GET / HTTP/1.1", status::ok, "GET", "/", 1},
        {"POST /a/b?c=d HTTP/1.0", status::ok, "POST", "/a/b", 0},
        {"POST http://h:80/x?y HTTP/1.1", status::ok, "POST", "/x", 1},
        {"POST http://h?x HTTP/1.1", status::ok, "POST", "/", 1},
        {"GET / HTTP/2.0", status::version, "", "", 0},
        {"GET / HTTP/1.10", status::bad, "", "", 0},
        {"GET / http/1.1", status::bad, "", "", 0},
        {"GET h/x HTTP/1.1", status::bad, "", "", 0},
        {"GET  / HTTP/1.1", status::bad, "", "", 0},
        {"GET / HTTP/1.1 ", status::bad, "", "", 0},
        {"GET /", status::bad, "", "", 0},
        {"G(T / HTTP/1.1", status::bad, "", "", 0},
        {"GET /\x7f HTTP/1.1", status::bad, "", "", 0},
        {"GET /\x01 HTTP/1.1", status::bad, "", "", 0},
        {"", status::bad, "", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        request_line r;
        ASSERT_EQ(parse_request_line(c.line, &r), c.result);
        if (c.result != status::ok)
            continue;
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.minor, c.minor);
    }
}

TEST(Http1Parse, RequestHeaderLines)
{
    using status = field_line_status;
    struct Case {
        std::string line;
        status result;
        const char *name;
        const char *value;
    } cases[] = {
        {"Host: example", status::ok, "Host", "example"},
        {"X-A:\t v 1 \t", status::ok, "X-A", "v 1"},
        {"Empty:", status::ok, "Empty", ""},
        {" Host: x", status::folded, "", ""},
        {"\tHost: x", status::folded, "", ""},
        {"Host x", status::bad, "", ""},
        {"Ho st: x", status::bad, "", ""},
        {": x", status::bad, "", ""},
        {"Host: a\rb", status::bad, "", ""},
        {std::string("Host: a\0b", 9), status::bad, "", ""},
        {"H\xC3\xB6st: x", status::bad, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string_view name, value;
        ASSERT_EQ(parse_field_line(c.line, &name, &value), c.result);
        if (c.result != status::ok)
            continue;
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(value, c.value);
    }
}

TEST(Http1Parse, StatusLines)
{
    struct Case {
        const char *line;
        bool ok;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK", true, 200},
        {"  HTTP/1.0\t  404", true, 404},
        {"HTTP/1.1 100abc", true, 100},
        {"HTTP/1.1 -1", true, -1},
        {"HTTP/1.1 2147483647", true, 2147483647},
        {"HTTP/1.1 2147483648", false, 0},
        {"HTTP/1.1 99999999999999999999", false, 0},
        {"HTTP/1.1", false, 0},
        {"HTTP/1.1 OK", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        int status = 0;
        ASSERT_EQ(parse_status_line(c.line, &status), c.ok);
        if (c.ok) {
            EXPECT_EQ(status, c.status);
        }
    }
}

TEST(Http1Parse, ChunkSizes)
{
    constexpr auto lenient = chunk_syntax::lenient;
    constexpr auto strict = chunk_syntax::strict;
    constexpr uint64_t k32 = UINT32_MAX - 2;
    using status = chunk_size_status;
    struct Case {
        const char *line;
        chunk_syntax syntax;
        uint64_t max;
        status result;
        uint64_t size;
    } cases[] = {
        {"1a;name=value", lenient, k32, status::ok, 26},
        {" \t0x1A", lenient, k32, status::ok, 26},
        {"1a garbage", lenient, k32, status::ok, 26},
        {"0x", lenient, k32, status::ok, 0},
        {"fffffffd", lenient, k32, status::ok, k32},
        {"fffffffe", lenient, k32, status::too_large, 0},
        {"ffffffffffffffffffffffff", lenient, k32, status::too_large, 0},
        {"", lenient, k32, status::invalid, 0},
        {"x1", lenient, k32, status::invalid, 0},
        {" 4 ", strict, 10, status::ok, 4},
        {"3 ; x=y", strict, 10, status::ok, 3},
        {"A", strict, 10, status::ok, 10},
        {"b", strict, 10, status::too_large, 0},
        {"ffffffffffffffffff", strict, UINT64_MAX, status::too_large, 0},
        {"ffffffffffffffff", strict, UINT64_MAX, status::ok, UINT64_MAX},
        {"0x3", strict, 10, status::invalid, 0},
        {"3g", strict, 10, status::invalid, 0},
        {"10001z", strict, 10, status::invalid, 0},
        {";x", strict, 10, status::invalid, 0},
        {"", strict, 10, status::invalid, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        uint64_t size = 0;
        ASSERT_EQ(parse_chunk_size(c.line, c.syntax, c.max, &size), c.result);
        if (c.result == status::ok) {
            EXPECT_EQ(size, c.size);
        }
    }
}

// A chunked body fed through the decoder, its data gathered.
struct BodyFeed {
    chunked_body &body;
    std::string data;

    bool feed(const char *bytes, size_t n, size_t *used)
    {
        std::string_view piece;
        const bool done = body.feed(bytes, n, used, &piece);
        data.append(piece);
        return done;
    }
};

TEST(Http1Parse, ChunkedBodies)
{
    chunked_limits limits;
    limits.max_body = 8;
    limits.line_max = 16;
    limits.trailer_max = 12;
    limits.trailer_lines = 2;
    using status = chunked_body::status;
    struct Case {
        const char *name;
        std::string input;
        status result;
        size_t used;
        std::string data;
    } cases[] = {
        {"two chunks, a trailer", "3;e\r\nabc\r\n2\nde\r\n0\r\nT: 1\r\n\r\nrest", status::done, 27,
         "abcde"},
        {"the limit exactly", "8\r\n12345678\r\n0\r\n\r\n", status::done, 18, "12345678"},
        {"over the limit in all", "5\r\n12345\r\n4\r\n", status::too_large, 13, "12345"},
        {"chunk without its line end", "2\r\nabX\r\n", status::bad_framing, 8, "ab"},
        {"size line too long", std::string(20, '0'), status::bad_framing, 18, ""},
        {"too many trailers", "0\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n", status::trailers_large, 27,
         ""},
        {"trailer too long", "0\r\nA: 0123456789\r\n", status::trailers_large, 17, ""},
        {"cut short", "4\r\nab", status::pending, 5, "ab"},
    };
    qn_test::every_cut(cases, [&](const Case &c, const qn_test::SplitPlan &plan) {
        chunked_body body(limits);
        BodyFeed feed{body, {}};
        const qn_test::Fed fed = qn_test::feed_plan(feed, c.input, plan);
        EXPECT_EQ(body.result(), c.result);
        EXPECT_EQ(fed.finished, c.result != status::pending);
        EXPECT_EQ(fed.used, c.used);
        EXPECT_EQ(feed.data, c.data);
        EXPECT_EQ(body.data_size(), c.data.size());
    });
}

// The reply head's parse gives the body's framing: the client reads it from
// there and nowhere else.
TEST(Http1Parse, ReplyFraming)
{
    struct Case {
        const char *name;
        std::string head;
        long length;
        bool coded;
        bool chunked;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\ncontent-length: 12\r\n\r\n", 12, false, false},
        {"equal list", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\n", 3, false, false},
        {"beyond a long", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n",
         LONG_MAX, false, false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", -1, true, true},
        {"Chunked is no chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n", -1, true,
         false},
        {"the last coding line counts",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", -1,
         true, false},
        {"nothing", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", -1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool table : {false, true}) {
            reply_head_parser p(table);
            size_t used = 0;
            ASSERT_TRUE(feed_bytes(p, c.head.data(), c.head.size(), &used));
            ASSERT_EQ(p.result(), QN_HTTP_STATUS_OK);
            EXPECT_EQ(p.framing().length, c.length);
            EXPECT_EQ(p.framing().coded, c.coded);
            EXPECT_EQ(p.framing().chunked, c.chunked);
            strtab_delete(p.take_table());
        }
    }
}

// The byte classes and folding of the protocol words, for every byte, as
// the protocol defines them: whatever the locale says.
void expect_protocol_byte_classes()
{
    const std::string tchar_marks = "!#$%&'*+-.^_`|~";
    for (int i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        const char c = char(i);
        const bool upper = i >= 'A' && i <= 'Z';
        const bool lower = i >= 'a' && i <= 'z';
        const bool digit = i >= '0' && i <= '9';
        EXPECT_EQ(text_fold(static_cast<unsigned char>(i)), upper ? i + 32 : i);
        EXPECT_EQ(text_is_digit(c), digit);
        EXPECT_EQ(text_is_tchar(c),
                  upper || lower || digit || (i != 0 && tchar_marks.find(c) != std::string::npos));
        EXPECT_EQ(text_is_space(c), i == ' ' || (i >= '\t' && i <= '\r'));
    }
}

// The parsers' words with an I in them, read as under the C locale.
void expect_words_with_i()
{
    EXPECT_TRUE(text_equals_nocase(std::string_view("TRANSFER-ENCODING"), "transfer-encoding"));
    EXPECT_TRUE(text_equals_nocase("AUTHORIZATION", "authorization"));
    EXPECT_TRUE(list_has_token("KEEP-ALIVE", "keep-alive"));
    EXPECT_FALSE(text_is_token("\xFD"));  // dotless i in ISO-8859-9
    const std::string head = "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n";
    reply_head_parser p(false);
    size_t used = 0;
    ASSERT_TRUE(feed_bytes(p, head.data(), head.size(), &used));
    EXPECT_TRUE(p.framing().chunked);
}

TEST(Http1Parse, LocaleIndependence)
{
    expect_protocol_byte_classes();
    expect_words_with_i();
    // Under a Turkish locale the C library folds 'I' to no 'i' (a dotless
    // i, or itself), and strcasecmp and tolower would miss the words above.
    const char *turkish = nullptr;
    for (const char *name : {"tr_TR.ISO-8859-9", "tr_TR.iso88599", "tr_TR.UTF-8", "tr_TR.utf8"})
        if (std::setlocale(LC_ALL, name) != nullptr) {
            turkish = name;
            break;
        }
    if (turkish == nullptr) {
        std::setlocale(LC_ALL, "C");
        GTEST_SKIP() << "no Turkish locale here: the byte classes were checked under C only";
    }
    SCOPED_TRACE(turkish);
    EXPECT_NE(std::tolower('I'), 'i');  // the locale does what makes this test matter
    expect_protocol_byte_classes();
    expect_words_with_i();
    std::setlocale(LC_ALL, "C");
}

}  // namespace
