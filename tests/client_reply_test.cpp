// Reduction of parsed replies to results, parse errors as results, and the
// reason texts and error numbers of transport codes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "client/client_internal.h"
#include "platform/support.h"
#include "quilan/reply.h"
#include "quilan/results.h"

namespace {

// A parser context holding the tree of doc.
xml_ctx *parsed(const char *doc)
{
    xml_ctx *ctx = xml_create();
    EXPECT_NE(ctx, nullptr);
    // The ASSERT macros of gtest return from a void function, which this is not, so the null check
    // is written out. Each caller asserts on the pointer again where it needs it.
    if (ctx) {
        // The parse call is expected to return 1 even for a broken document: the empty text and
        // the unclosed results element used below both come through here. What the parser
        // complained about is found in ctx->parse_error instead.
        EXPECT_EQ(xml_parse_string(doc, ctx), 1);
    }
    // The caller owns the context and has to hand it to xml_release.
    return ctx;
}

// Joins the names of the direct children in sibling order, separated by commas. An element without
// children gives an empty string, which is how the tables below write "no children".
std::string child_names(const qn_elem_t *e)
{
    std::string names;
    for (const qn_elem_t *c = e->children; c; c = c->next)
        names += std::string(names.empty() ? "" : ",") + c->name;
    return names;
}

// Each row parses a document, takes the result out of the parser's stack and looks at which
// element came back. A lone results element is unwrapped, with at most one trace-output beside it
// on either side; a second results, an unknown sibling or a second trace-output makes the whole
// quilan element the result.
TEST(ClientReply, ResultFromReplyTree)
{
    struct {
        const char *doc;
        const char *name;      // of the result
        const char *children;  // the result's children
        // Compared only if it is 0 or more and the row has no reason. The -1 stands in rows that
        // return the quilan element, where there is no single status to ask for.
        int status;            // qn_results_status of a `results` result
        const char *reason;    // of a failed result made here, or null
    } const cases[] = {
        {"<quilan><results status=\"passed\"><v>1</v></results></quilan>", "results", "v", 1,
         nullptr},
        {"<quilan><results status=\"passed\"/><trace-output>t</trace-output></quilan>", "results",
         "", 1, nullptr},
        {"<quilan><trace-output>t</trace-output><results status=\"failed\" errno=\"5\"/></quilan>",
         "results", "", 0, nullptr},
        {"<quilan><results status=\"passed\"/><results status=\"failed\"/></quilan>", "quilan",
         "results,results", -1, nullptr},
        {"<quilan><results status=\"passed\"/><other/></quilan>", "quilan", "results,other", -1,
         nullptr},
        {"<quilan><results status=\"passed\"/><trace-output/><trace-output/></quilan>", "quilan",
         "results,trace-output,trace-output", -1, nullptr},
        {"<reply><results status=\"passed\"/></reply>", "results", "", 0,
         "No quilan element in response"},
        {"<Quilan><results status=\"passed\"/></Quilan>", "results", "", 0,
         "No quilan element in response"},
        {"<quilan><result status=\"passed\"/></quilan>", "results", "", 0,
         "No results element in response"},
        {"<quilan/>", "results", "", 0, "No results element in response"},
        {"", "results", "", 0, "No quilan element in response"},
    };
    // One mempool-backed context per row, so no tree is carried over from the row before.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.doc);
        xml_ctx *ctx = parsed(c.doc);
        ASSERT_NE(ctx, nullptr);
        // The call takes the tree out of the stack and passes its ownership to r. From here on r
        // and the context are released separately.
        qn_elem_t *r = qn_vorn_get_result(ctx->elemStack);
        // The stack gives up the root, so releasing the context is safe.
        EXPECT_EQ(ctx->elemStack[0].elem, nullptr);
        // Released before r is examined, so the checks below also show that the result does not
        // lean on the context's memory.
        xml_release(ctx);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->name, c.name);
        EXPECT_EQ(child_names(r), c.children);
        // The result must be cut loose from its siblings. In the second row trace-output follows
        // results in the document, and would still hang on this pointer if it had only been passed
        // over.
        EXPECT_EQ(r->next, nullptr);
        // The reason is tested first because the rows that have one also carry a status of 0,
        // which is not compared for them.
        if (c.reason) {
            EXPECT_STREQ(qn_results_reason(r), c.reason);
            EXPECT_EQ(qn_results_errno(r), 13011);
        } else if (c.status >= 0) {
            EXPECT_EQ(qn_results_status(r), c.status);
        }
        qn_elem_free(r);
    }

    // A null stack is accepted and has its own reason. It differs from the empty document above,
    // which has a stack without a root and is reported as a missing quilan element.
    qn_elem_t *r = qn_vorn_get_result(nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(qn_results_reason(r), "No elements in response");
    EXPECT_EQ(qn_results_errno(r), 13011);
    qn_elem_free(r);
}

// Covers the text put after the fixed prefix: none, one with markup in it, one from the parser
// itself, and one that cannot be built for lack of memory. A failed result must come back each
// time, never null.
TEST(ClientReply, ParseErrorBecomesFailedResult)
{
    xml_ctx *ctx = xml_create();
    ASSERT_NE(ctx, nullptr);
    // Nothing has been parsed, so the context holds no complaint and the text falls back to
    // "Unknown".
    qn_elem_t *r = qn_parse_error(ctx);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(qn_results_reason(r), "Parsing error in results: Unknown");
    EXPECT_EQ(qn_results_errno(r), 13001);
    qn_elem_free(r);

    // Set by hand to get a tag, double quotes and line breaks into one message, the characters
    // that matter once the text is stored as an attribute value.
    ctx->parse_error = mempool_strdup(mempool_default(), "line 1: bad <tag>\nnext \"line\"\n");
    r = qn_parse_error(ctx);
    ASSERT_NE(r, nullptr);
    // qn_results_reason gives the text back unescaped, while the raw attribute read below stays
    // escaped.
    EXPECT_STREQ(qn_results_reason(r),
                 "Parsing error in results: line 1: bad <tag>\nnext \"line\"\n");
    // Stored escaped: the written result stays well-formed.
    EXPECT_EQ(std::strchr(qn_attr_get(r, "reason"), '<'), nullptr);
    EXPECT_EQ(qn_results_status(r), 0);
    qn_elem_free(r);
    xml_release(ctx);

    // A real parser complaint.
    ctx = parsed("<quilan><results status=\"passed\"></quilan>");
    ASSERT_NE(ctx, nullptr);
    // Must stop the test on null, since the text is appended to a std::string further down.
    ASSERT_NE(ctx->parse_error, nullptr);
    r = qn_parse_error(ctx);
    // Compared with the context's own text, not a fixed wording, so the test does not depend on
    // how the parser phrases it. The context has to live until this is done.
    EXPECT_EQ(std::string(qn_results_reason(r)),
              std::string("Parsing error in results: ") + ctx->parse_error);
    qn_elem_free(r);
    xml_release(ctx);

    // No memory for the text.
    ctx = xml_create();
    // Armed only after xml_create, so that the failure falls into qn_parse_error, and disarmed
    // before the checks, so that they can allocate.
    mempool_fail_at(1);
    r = qn_parse_error(ctx);
    mempool_fail_at(0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(qn_results_reason(r), "Memory allocation failure");
    EXPECT_EQ(qn_results_errno(r), 13001);
    qn_elem_free(r);
    xml_release(ctx);
}

// Calls qn_error_string on a local buffer and returns what it wrote. The size passed on must not
// exceed the 256 bytes of that buffer.
std::string error_string(ssize_t code, int transport, int extra = 0, int size = 256)
{
    char buf[256];
    // Filled with a visible letter so that a missing terminator or an untouched buffer shows up as
    // stray x characters in the comparison.
    std::memset(buf, 'x', sizeof buf);
    qn_error_string(code, static_cast<qn_server_transport_t>(transport), extra, buf, size);
    return buf;
}

// Every code with a text of its own, as the caller gets it, and how the
// text is put together for the other transports and for other codes. The
// texts are written out whole, not taken from the library's table, so that
// a slip in that table shows.
TEST(ClientReply, ErrorStringCatalogue)
{
    struct {
        long code;
        // Kept as int so that the table can also hold 4, which is expected to come out as "Unknown
        // transport".
        int transport;
        // Added in parentheses when it is not zero, as in the 554 row with 111. The 418 row passes
        // 5 and shows that the general "failed, status code" text leaves it out.
        int extra;
        const char *expected;
    } const cases[] = {
        {204, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - No content"},
        {301, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Moved permanently"},
        {400, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Bad request"},
        {401, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Authorization failed"},
        {402, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Payment required"},
        {403, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Forbidden"},
        {404, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - URL not found"},
        {405, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Method not allowed"},
        {406, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Not acceptable"},
        {407, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Proxy authentication required"},
        {408, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Request timeout"},
        {409, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Conflict"},
        {410, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Gone"},
        {411, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Length required"},
        {412, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Precondition failed"},
        {413, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Request entity too large"},
        {414, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Request-URI too long"},
        {415, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Unsupported media type"},
        {501, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Not implemented"},
        {502, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Bad Gateway"},
        {503, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Service unavailable"},
        {504, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Gateway timeout"},
        {505, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - HTTP version not supported"},
        {551, QN_SERVER_TRANSPORT_QLP, 0,
         "QLP - Call succeeded, but can't allocate debugging parsing bypass buffer"},
        {552, QN_SERVER_TRANSPORT_QLP, 0,
         "QLP - Call succeeded, but can't allocate reply XML buffer"},
        {553, QN_SERVER_TRANSPORT_QLP, 0, "QLP - Can't allocate request XML buffer"},
        {554, QN_SERVER_TRANSPORT_QLP, 0, "QLP - Can't connect to host"},
        {555, QN_SERVER_TRANSPORT_QLP, 0,
         "QLP - Can't connect using 'hostequiv' (no permission, must be root)"},
        {556, QN_SERVER_TRANSPORT_QLP, 0,
         "QLP - Can't decode the embedded 'Content-length' value from the reply"},
        {557, QN_SERVER_TRANSPORT_QLP, 0,
         "QLP - Can't decode the embedded status/outcome value from the reply"},
        {558, QN_SERVER_TRANSPORT_QLP, 0, "QLP - Can't encode request"},
        {559, QN_SERVER_TRANSPORT_QLP, 0, "QLP - Can't read reply header (line 1)"},
        {560, QN_SERVER_TRANSPORT_QLP, 0, "QLP - Can't read reply header (line 2)"},
        {561, QN_SERVER_TRANSPORT_QLP, 0, "QLP - Can't read reply header (line 3)"},
        {562, QN_SERVER_TRANSPORT_QLP, 0, "QLP - Can't write request headers"},
        {563, QN_SERVER_TRANSPORT_QLP, 0, "QLP - Can't write request payload"},
        {564, QN_SERVER_TRANSPORT_QLP, 0,
         "QLP - Call succeeded, but reply was consumed by debugging code"},
        {565, QN_SERVER_TRANSPORT_QLP, 0,
         "QLP - Server unexpectedly dropped the connection for this request"},
        {554, QN_SERVER_TRANSPORT_QLP, 111, "QLP - Can't connect to host (111)"},
        {418, QN_SERVER_TRANSPORT_HTTPS, 5, "HTTP POST - failed, status code = 418"},
        {550, QN_SERVER_TRANSPORT_QLPS, 0, "QLP-S - failed, status code = 550"},
        {200, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - failed, status code = 200"},
        {-1, QN_SERVER_TRANSPORT_QLP, 0, "QLP - failed, status code = -1"},
        {401, static_cast<qn_server_transport_t>(4), 0, "Unknown transport - Authorization failed"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(error_string(c.code, c.transport, c.extra), c.expected) << c.code;

    // 500 reads errno at the call.
    errno = ETIMEDOUT;
    // ETIMEDOUT has a text of its own; ECONNRESET below gets the general one with the number in
    // it. errno is set right before each call because that is where it is read.
    EXPECT_EQ(error_string(500, QN_SERVER_TRANSPORT_HTTP), "HTTP POST - Timed out");
    // Building the text must leave errno as the caller had it.
    EXPECT_EQ(errno, ETIMEDOUT);
    errno = ECONNRESET;
    EXPECT_EQ(error_string(500, QN_SERVER_TRANSPORT_HTTP),
              "HTTP POST - Unable to send the API request(err=" + std::to_string(ECONNRESET) +
                  ").");

    // A small buffer cuts the text.
    EXPECT_EQ(error_string(401, QN_SERVER_TRANSPORT_HTTP, 0, 10), "HTTP POST");
    // Size 10 above leaves nine characters and the terminator, just enough for "HTTP POST". Size 1
    // leaves room for the terminator alone, so the text is empty.
    EXPECT_EQ(error_string(401, QN_SERVER_TRANSPORT_HTTP, 0, 1), "");
}

TEST(ClientReply, TransportCodeToApiErrno)
{
    // Read with the texts above: refused authorization gives 13002, failed buffer allocation
    // 13922, failed connection 13055, and an unreadable header or a consumed reply 13057. The
    // others give 13011, including 562, 563 and 565, which lie close to the 13057 codes but do not
    // share their number.
    const std::pair<long, int> cases[] = {
        {401, 13002}, {407, 13002}, {551, 13922}, {552, 13922}, {553, 13922}, {554, 13055},
        {555, 13055}, {559, 13057}, {560, 13057}, {561, 13057}, {564, 13057}, {200, 13011},
        {404, 13011}, {500, 13011}, {550, 13011}, {556, 13011}, {557, 13011}, {558, 13011},
        {562, 13011}, {563, 13011}, {565, 13011}, {-1, 13011},
    };
    for (const auto &[code, eno] : cases)
        EXPECT_EQ(qn_transport_errcode_to_api_errcode(code), eno) << code;
}

}  // namespace
