// Single-host request runner: transport choice, messages, the request
// document on the wire, the hand-written multi-host request, and the reply
// readers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "appliance_fake.h"

using namespace appliance_fake;

// The codes stand as plain numbers, so renumbering a constant shows up here. Values on both sides
// of the known range, such as -105 and 7, fall back to the same text as -1.
TEST(ApplianceMessages, EveryCodeAndUnknownOnes)
{
    const struct {
        jv_api_error_t code;
        const char *text;
    } cases[] = {
        {0, "No error"},
        {-100, "Cannot establish connection to Jorvelle"},
        {-101, "Cannot parse xml result from Jorvelle"},
        {-102, "Invalid Jorvelle user name and/or password"},
        {-103, "Incompatible Jorvelle version found"},
        {-104, "Results not available"},
        {-1, "Unknown error"},
        {7, "Unknown error"},
        {-105, "Unknown error"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(jv_api_error_msg(c.code), c.text) << c.code;
}

// The transport and its options are module-wide state that outlasts this test, which is why the
// last step puts HTTP back: later runs in the same process would otherwise try HTTPS against plain
// peers.
TEST(ApplianceTransport, OnlyHttpAndHttpsAreTaken)
{
    tqd_setopt_t opt{};
    // Only a marker to compare against; no run takes place while it is set, so nothing follows the
    // pointer.
    opt.ssl.ctx = reinterpret_cast<ssl_ctx_st *>(0x1234);
    ASSERT_EQ(jv_api_set_transport(JV_API_TRANSPORT_HTTPS, &opt), JV_API_SUCCESS);
    EXPECT_EQ(jv_api.transport, JV_API_TRANSPORT_HTTPS);
    EXPECT_EQ(jv_api.ssl.opt.ssl.ctx, opt.ssl.ctx);

    // Refused values are tried while HTTPS and the marker are in place, so a refusal that still
    // reset the transport or the options would be noticed.
    for (int bad : {-1, 2}) {
        EXPECT_EQ(jv_api_set_transport(static_cast<jv_api_transport_t>(bad), nullptr),
                  JV_API_ERROR);
        EXPECT_EQ(jv_api.transport, JV_API_TRANSPORT_HTTPS);
        EXPECT_EQ(jv_api.ssl.opt.ssl.ctx, opt.ssl.ctx);
    }

    // HTTP keeps the options; HTTPS without options zeroes them.
    ASSERT_EQ(jv_api_set_transport(JV_API_TRANSPORT_HTTP, nullptr), JV_API_SUCCESS);
    EXPECT_EQ(jv_api.transport, JV_API_TRANSPORT_HTTP);
    EXPECT_EQ(jv_api.ssl.opt.ssl.ctx, opt.ssl.ctx);
    ASSERT_EQ(jv_api_set_transport(JV_API_TRANSPORT_HTTPS, nullptr), JV_API_SUCCESS);
    EXPECT_EQ(jv_api.ssl.opt.ssl.ctx, nullptr);
    EXPECT_EQ(jv_api.ssl.opt.ssl.meth, nullptr);
    ASSERT_EQ(jv_api_set_transport(JV_API_TRANSPORT_HTTP, nullptr), JV_API_SUCCESS);
}

// One run followed from both ends: the context shows what the reader made of the reply, and the
// peer's record shows what went out.
TEST(ApplianceRun, PostsTheDocumentWithCredentialsAndParsesTheReply)
{
    qn_test::Peer peer(qn_test::Peer::reply(passed("<value>v1</value>")));
    AuthInfo a = auth();
    ctx_ptr ctx(xml_run("127.0.0.1", peer.port(), &a, "<reboot/>"));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->api_error, JV_API_SUCCESS);
    ASSERT_EQ(ptrarray_size(ctx->results), 1u);
    EXPECT_STREQ(jv_api_find_child(ctx.get(), "value"), "v1");

    const std::string req = peer.request(0);
    // Searching backwards from position 0 can match only at the start, so this checks the request
    // line as a prefix. Single-host runs speak HTTP/1.1, multi-host runs HTTP/1.0.
    EXPECT_EQ(req.rfind("POST /servlets/quilan.servlets.admin.XMLrequest HTTP/1.1\r\n", 0), 0u)
        << req;
    // The line breaks on both sides pin the whole header line, so a longer value or a different
    // header ending in the same text does not match.
    EXPECT_NE(req.find(std::string("\r\nAuthorization: Basic ") + kBasic + "\r\n"),
              std::string::npos)
        << req;
    const std::string doc = document("<reboot/>");
    EXPECT_EQ(body_of(req), doc);
    EXPECT_NE(req.find("\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n"),
              std::string::npos)
        << req;
}

TEST(ApplianceRun, FailedRunsCarryTheirCode)
{
    const struct {
        const char *what;
        std::string reply;
        jv_api_error_t code;
    } cases[] = {
        {"401", admin_reply("", 401), JV_API_AUTH_ERROR},
        {"500", admin_reply("", 500), JV_API_TRANSPORT_ERROR},
        {"404", admin_reply("", 404), JV_API_TRANSPORT_ERROR},
        {"no status line", "", JV_API_TRANSPORT_ERROR},
        {"malformed", qn_test::http_reply("<quilan><resul"), JV_API_PARSE_ERROR},
    };
    AuthInfo a = auth();
    for (const auto &c : cases) {
        qn_test::Peer peer(qn_test::Peer::reply(c.reply));
        ctx_ptr ctx(xml_run("127.0.0.1", peer.port(), &a, "<reboot/>"));
        ASSERT_TRUE(ctx) << c.what;
        EXPECT_EQ(ctx->api_error, c.code) << c.what;
        EXPECT_EQ(ptrarray_size(ctx->results), 0u) << c.what;
        if (c.code == JV_API_PARSE_ERROR) {
            EXPECT_NE(ctx->parse_error, nullptr);
        }
    }

    ctx_ptr refused(xml_run("127.0.0.1", closed_port(), &a, "<reboot/>"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->api_error, JV_API_TRANSPORT_ERROR);
}

TEST(ApplianceRun, ReplyWithoutResultsLeavesNoRecordAndNoError)
{
    qn_test::Peer peer(qn_test::Peer::reply(admin_reply("<other/>")));
    AuthInfo a = auth();
    ctx_ptr ctx(xml_run("127.0.0.1", peer.port(), &a, "<reboot/>"));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->api_error, JV_API_SUCCESS);
    EXPECT_EQ(ptrarray_size(ctx->results), 0u);
}

namespace {

// What post writes on one end of a socket pair, read from the other.
std::string posted(const AuthInfo *a, const char *cmd, int *result)
{
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Nothing reads the other end while post writes, so the request has to fit into the socket's
    // buffer.
    ssock_t *s = ssock_new_fd(sv[0], 1000);
    EXPECT_NE(s, nullptr);
    *result = post(s, a, cmd);
    // Has to come before the read loop: it closes the writing end, and without that the last read
    // would block instead of returning 0.
    ssock_delete(s);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(sv[1], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    ::close(sv[1]);
    return got;
}

}  // namespace

TEST(AppliancePost, WritesHttp10RequestWithBasicLoginAndExactLength)
{
    AuthInfo a = auth();
    int rc = 0;
    const std::string got = posted(&a, "<reboot/>", &rc);
    const std::string doc = document("<reboot/>");
    const std::string want = "POST /servlets/quilan.servlets.admin.XMLrequest HTTP/1.0\r\n"
                             "Authorization: Basic " +
                             std::string(kBasic) +
                             "\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc;
    EXPECT_EQ(got, want);
    EXPECT_EQ(rc, static_cast<int>(want.size()));
}

// Basic login encodes the user, a colon and the password, so two empty texts still make a header
// value; a null login neither drops the header nor fails the post.
TEST(AppliancePost, MissingCredentialsAreSentAsEmptyTexts)
{
    int rc = 0;
    const std::string got = posted(nullptr, "<reboot/>", &rc);
    EXPECT_NE(got.find("\r\nAuthorization: Basic Og==\r\n"), std::string::npos) << got;
    EXPECT_GT(rc, 0);
}

namespace {

ctx_ptr parsed(const std::string &doc)
{
    ctx_ptr ctx(xml_create());
    // The parser returns 1 even for the empty text used below, which leaves a context without a
    // document tree to search.
    EXPECT_EQ(xml_parse_string(doc.c_str(), ctx.get()), 1);
    return ctx;
}

}  // namespace

TEST(ApplianceFindChild, OnlyTheFirstResultsUnderQuilan)
{
    const struct {
        const char *doc;
        const char *want;
    } cases[] = {
        {"<quilan><results><a>x</a><value>v</value></results></quilan>", "v"},
        {"<quilan><results><value>first</value><value>second</value></results></quilan>", "first"},
        {"<quilan><results><value/><value>second</value></results></quilan>", nullptr},
        {"<quilan><results><values>v</values></results></quilan>", nullptr},
        {"<quilan><other/><results><value>v</value></results></quilan>", nullptr},
        {"<other><results><value>v</value></results></other>", nullptr},
        {"<quilan><results><x><value>deep</value></x></results></quilan>", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        ctx_ptr ctx = parsed(c.doc);
        const char *got = jv_api_find_child(ctx.get(), "value");
        if (c.want)
            EXPECT_STREQ(got, c.want) << c.doc;
        else
            EXPECT_EQ(got, nullptr) << c.doc;
    }
}

TEST(ApplianceErrorText, DetailThenReasonThenUnknown)
{
    const struct {
        const char *doc;
        const char *want;  // null: nothing stored
    } cases[] = {
        {"<quilan><results status='failed' reason='the reason'><detail>the detail</detail>"
         "</results></quilan>",
         "the detail"},
        {"<quilan><results status='failed' reason='the reason'/></quilan>", "the reason"},
        {"<quilan><results status='failed'/></quilan>", "Unknown error"},
        {"<quilan><results status='passed' reason='r'><detail>d</detail></results></quilan>",
         nullptr},
    };
    for (const auto &c : cases) {
        ctx_ptr ctx = parsed(c.doc);
        // Takes the first record, whose status decides whether a text is stored at all: the passed
        // record leaves text null although it has both a reason and a detail.
        auto *rec = static_cast<xml_results *>(ptrarray_get(ctx->results, 0));
        ASSERT_NE(rec, nullptr) << c.doc;
        char *text = nullptr;
        set_error_msg(ctx.get(), rec, &text);
        // The stored text belongs to the caller, and this releases it at the end of each turn.
        pool_text owned(text);
        if (c.want)
            EXPECT_STREQ(text, c.want) << c.doc;
        else
            EXPECT_EQ(text, nullptr) << c.doc;
        set_error_msg(ctx.get(), rec, nullptr);  // no place: nothing happens
    }
}
