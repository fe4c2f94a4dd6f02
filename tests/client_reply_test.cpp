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
    if (ctx) {
        EXPECT_EQ(xml_parse_string(doc, ctx), 1);
    }
    return ctx;
}

std::string child_names(const qn_elem_t *e)
{
    std::string names;
    for (const qn_elem_t *c = e->children; c; c = c->next)
        names += std::string(names.empty() ? "" : ",") + c->name;
    return names;
}

TEST(ClientReply, ResultFromReplyTree)
{
    struct {
        const char *doc;
        const char *name;      // of the result
        const char *children;  // the result's children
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.doc);
        xml_ctx *ctx = parsed(c.doc);
        ASSERT_NE(ctx, nullptr);
        qn_elem_t *r = qn_vorn_get_result(ctx->elemStack);
        // The stack gives up the root, so releasing the context is safe.
        EXPECT_EQ(ctx->elemStack[0].elem, nullptr);
        xml_release(ctx);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->name, c.name);
        EXPECT_EQ(child_names(r), c.children);
        EXPECT_EQ(r->next, nullptr);
        if (c.reason) {
            EXPECT_STREQ(qn_results_reason(r), c.reason);
            EXPECT_EQ(qn_results_errno(r), 13011);
        } else if (c.status >= 0) {
            EXPECT_EQ(qn_results_status(r), c.status);
        }
        qn_elem_free(r);
    }

    qn_elem_t *r = qn_vorn_get_result(nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(qn_results_reason(r), "No elements in response");
    EXPECT_EQ(qn_results_errno(r), 13011);
    qn_elem_free(r);
}

TEST(ClientReply, ParseErrorBecomesFailedResult)
{
    xml_ctx *ctx = xml_create();
    ASSERT_NE(ctx, nullptr);
    qn_elem_t *r = qn_parse_error(ctx);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(qn_results_reason(r), "Parsing error in results: Unknown");
    EXPECT_EQ(qn_results_errno(r), 13001);
    qn_elem_free(r);

    ctx->parse_error = mempool_strdup(mempool_default(), "line 1: bad <tag>\nnext \"line\"\n");
    r = qn_parse_error(ctx);
    ASSERT_NE(r, nullptr);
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
    ASSERT_NE(ctx->parse_error, nullptr);
    r = qn_parse_error(ctx);
    EXPECT_EQ(std::string(qn_results_reason(r)),
              std::string("Parsing error in results: ") + ctx->parse_error);
    qn_elem_free(r);
    xml_release(ctx);

    // No memory for the text.
    ctx = xml_create();
    mempool_fail_at(1);
    r = qn_parse_error(ctx);
    mempool_fail_at(0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(qn_results_reason(r), "Memory allocation failure");
    EXPECT_EQ(qn_results_errno(r), 13001);
    qn_elem_free(r);
    xml_release(ctx);
}

std::string error_string(ssize_t code, int transport, int extra = 0, int size = 256)
{
    char buf[256];
    std::memset(buf, 'x', sizeof buf);
    qn_error_string(code, static_cast<qn_server_transport_t>(transport), extra, buf, size);
    return buf;
}

TEST(ClientReply, ErrorStringCatalogue)
{
    const std::pair<long, const char *> http[] = {
        {204, "No content"},
        {301, "Moved permanently"},
        {400, "Bad request"},
        {401, "Authorization failed"},
        {402, "Payment required"},
        {403, "Forbidden"},
        {404, "URL not found"},
        {405, "Method not allowed"},
        {406, "Not acceptable"},
        {407, "Proxy authentication required"},
        {408, "Request timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length required"},
        {412, "Precondition failed"},
        {413, "Request entity too large"},
        {414, "Request-URI too long"},
        {415, "Unsupported media type"},
        {501, "Not implemented"},
        {502, "Bad Gateway"},
        {503, "Service unavailable"},
        {504, "Gateway timeout"},
        {505, "HTTP version not supported"},
    };
    for (const auto &[code, text] : http)
        EXPECT_EQ(error_string(code, QN_SERVER_TRANSPORT_HTTP), std::string("HTTP POST - ") + text);

    const std::pair<long, const char *> session[] = {
        {551, "Call succeeded, but can't allocate debugging parsing bypass buffer"},
        {552, "Call succeeded, but can't allocate reply XML buffer"},
        {553, "Can't allocate request XML buffer"},
        {554, "Can't connect to host"},
        {555, "Can't connect using 'hostequiv' (no permission, must be root)"},
        {556, "Can't decode the embedded 'Content-length' value from the reply"},
        {557, "Can't decode the embedded status/outcome value from the reply"},
        {558, "Can't encode request"},
        {559, "Can't read reply header (line 1)"},
        {560, "Can't read reply header (line 2)"},
        {561, "Can't read reply header (line 3)"},
        {562, "Can't write request headers"},
        {563, "Can't write request payload"},
        {564, "Call succeeded, but reply was consumed by debugging code"},
        {565, "Server unexpectedly dropped the connection for this request"},
    };
    for (const auto &[code, text] : session)
        EXPECT_EQ(error_string(code, QN_SERVER_TRANSPORT_QLP), std::string("QLP - ") + text);

    struct {
        long code;
        int transport;
        int extra;
        const char *expected;
    } const formats[] = {
        {401, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - Authorization failed"},
        {554, QN_SERVER_TRANSPORT_QLP, 111, "QLP - Can't connect to host (111)"},
        {418, QN_SERVER_TRANSPORT_HTTPS, 5, "HTTP POST - failed, status code = 418"},
        {550, QN_SERVER_TRANSPORT_QLPS, 0, "QLP-S - failed, status code = 550"},
        {200, QN_SERVER_TRANSPORT_HTTP, 0, "HTTP POST - failed, status code = 200"},
        {-1, QN_SERVER_TRANSPORT_QLP, 0, "QLP - failed, status code = -1"},
        {401, static_cast<qn_server_transport_t>(4), 0, "Unknown transport - Authorization failed"},
    };
    for (const auto &f : formats)
        EXPECT_EQ(error_string(f.code, f.transport, f.extra), f.expected);

    // 500 reads errno at the call.
    errno = ETIMEDOUT;
    EXPECT_EQ(error_string(500, QN_SERVER_TRANSPORT_HTTP), "HTTP POST - Timed out");
    EXPECT_EQ(errno, ETIMEDOUT);
    errno = ECONNRESET;
    EXPECT_EQ(error_string(500, QN_SERVER_TRANSPORT_HTTP),
              "HTTP POST - Unable to send the API request(err=" + std::to_string(ECONNRESET) +
                  ").");

    // A small buffer cuts the text.
    EXPECT_EQ(error_string(401, QN_SERVER_TRANSPORT_HTTP, 0, 10), "HTTP POST");
    EXPECT_EQ(error_string(401, QN_SERVER_TRANSPORT_HTTP, 0, 1), "");
}

TEST(ClientReply, TransportCodeToApiErrno)
{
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
