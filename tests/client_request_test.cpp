// The request document, escaping of the client's root attributes, and the
// invoke dispatch (styles, argument pairs, refused header texts).
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "client/client_internal.h"
#include "elem_alloc_sweep.h"
#include "platform/support.h"
#include "quilan/reply.h"
#include "quilan/results.h"
#include "support/certs.h"
#include "support/peer.h"
#include "support/replies.h"

namespace {

// Stops just after the opening quote of the system identifier, so each expected text goes on with
// the identifier and its closing quote.
const std::string kDecl = "<?xml version='1.0' encoding='utf-8' ?>\n<!DOCTYPE quilan SYSTEM '";
const std::string kUri = QN_API_NAMESPACE_URI;

// Keeps the library started for the length of a test. Declare it before any Handle, so that the
// handle is closed before the shutdown.
struct Started {
    Started()
    {
        char buf[64];
        // An earlier test may have left the library started; shutting it down first gives every
        // user of this type the same starting point.
        qn_shutdown();
        EXPECT_EQ(qn_startup(buf, sizeof buf), 1);
    }
    ~Started() { qn_shutdown(); }
};

// Owns a server handle and closes it at the end of the scope. Pass on h.s and not a copy of the
// struct, which would close the same handle twice. The default version 1.21 is the one that
// appears in the expected documents.
struct Handle {
    qn_server_t *s;
    explicit Handle(int major = 1, int minor = 21, const char *host = "storage1")
        : s(qn_server_open(host, major, minor))
    {}
    ~Handle() { qn_server_close(s); }
};

// Owns an element that stays with the test. Do not use it for one handed to qn_child_add, because
// the parent then frees it.
struct Elem {
    qn_elem_t *e;
    explicit Elem(const char *name) : e(qn_elem_new(name)) {}
    ~Elem() { qn_elem_free(e); }
};

// The document the handle would send for i, with i given back afterwards.
std::string document(qn_server_t *s, qn_elem_t *i, qn_request_column_t column = QN_REQUEST_HTTP)
{
    qn_request_t req;
    EXPECT_EQ(qn_request_build(s, i, column, &req), 0);
    // Copied by length before the request is finished, so the returned string does not depend on
    // req. A failed build leaves an empty string, and qn_request_finish is still called.
    std::string doc = req.doc ? std::string(req.doc, req.doc_len) : std::string();
    qn_request_finish(&req);
    return doc;
}

// Writes the element as text so that a test can compare it before and after a call. The encoder's
// buffer is released with qn_free; a null from it reads as empty.
std::string encoded(const qn_elem_t *e)
{
    char *t = qn_elem_encode(e, -1, "");
    std::string s = t ? t : "";
    qn_free(t);
    return s;
}

// The attribute table may be null, which counts as no attributes.
size_t attr_count(const qn_elem_t *e) { return e->attr ? strtab_size(e->attr) : 0; }

// Compares whole documents byte by byte, so the order of the root attributes is part of what is
// tested. Changing that order in the client means changing the texts here.
TEST(ClientRequest, DocumentBytes)
{
    Started started;
    // Asked for at run time because the platform text differs from machine to machine.
    const std::string platform = util_platform_info();
    const std::string started_attrs = " tolva_version=\"" TOLVA_VERSION "\" tolva_platform=\"" +
                                      platform + "\" tolva_language=\"C\"";

    struct Case {
        const char *what;
        std::function<void(qn_server_t *)> setup;
        qn_request_column_t column;
        std::string expected;
    };
    // Shared by two rows to show what the column does: HTTP sends every setting, the session
    // protocol only app-name and api-intent. An ASSERT in here leaves just the lambda, so the
    // row's document is still compared after a failed setting.
    auto all_settings = [](qn_server_t *s) {
        // This setter takes no handle, so the name is not tied to the row's handle like the other
        // settings. The HTTP rows that expect no tolva_app stand before the rows that set it.
        ASSERT_EQ(qn_server_set_application_name("tool"), 1);
        ASSERT_EQ(qn_server_set_kelmar(s, "k1"), 1);
        ASSERT_EQ(qn_server_set_originator_id(s, "o1"), 1);
        ASSERT_EQ(qn_server_set_target_cluster_uuid(s, "u1"), 1);
        ASSERT_EQ(qn_server_set_target_pelorin_name(s, "tp1"), 1);
        ASSERT_EQ(qn_server_set_caller_app_name(s, "ca"), 1);
        ASSERT_EQ(qn_server_set_caller_intent(s, "in"), 1);
    };
    const Case cases[] = {
        {"fresh handle", [](qn_server_t *) {}, QN_REQUEST_HTTP,
         kDecl + "file:/etc/quilan_dorvan.dtd'>\n<quilan xmlns=\"" + kUri + "\" version=\"1.21\"" +
             started_attrs + "><example-api/></quilan>"},
        {"namespace prefix", [](qn_server_t *s) { ASSERT_EQ(qn_server_namespace(s, "p1"), 1); },
         QN_REQUEST_HTTP,
         kDecl + "file:/etc/quilan_dorvan.dtd'>\n<p1:quilan p1:xmlns=\"" + kUri +
             "\" p1:version=\"1.21\" p1:tolva_version=\"" TOLVA_VERSION "\" p1:tolva_platform=\"" +
             platform + "\" p1:tolva_language=\"C\"><p1:example-api/></p1:quilan>"},
        {"every setting, HTTP", all_settings, QN_REQUEST_HTTP,
         kDecl + "file:/etc/quilan_dorvan.dtd'>\n<quilan xmlns=\"" + kUri +
             "\" version=\"1.21\" kelmar=\"k1\" originator_id=\"o1\" target-cluster-uuid=\"u1\" "
             "target-pelorin-name=\"tp1\"" +
             started_attrs +
             " tolva_app=\"tool\" app-name=\"ca\" api-intent=\"in\"><example-api/></quilan>"},
        {"every setting, session protocol", all_settings, QN_REQUEST_QLP,
         kDecl + "file:/etc/quilan_dorvan.dtd'>\n<quilan xmlns=\"" + kUri +
             "\" version=\"1.21\" app-name=\"ca\" api-intent=\"in\"><example-api/></quilan>"},
        {"karva server",
         [](qn_server_t *s) { ASSERT_EQ(qn_server_set_server_type(s, QN_SERVER_TYPE_KARVA), 1); },
         QN_REQUEST_QLP,
         kDecl + "file:/etc/quilan_truvo.dtd'>\n<quilan xmlns=\"" + kUri +
             "\" version=\"1.21\"><example-api/></quilan>"},
    };
    // For these types only the system identifier is of interest, so the loop further down checks
    // just the start of the document.
    const std::pair<qn_server_type_t, const char *> system_ids[] = {
        {QN_SERVER_TYPE_JORVELLE, "file:/etc/quilan.dtd"},
        {QN_SERVER_TYPE_PELLIX, "file:/etc/quilan_pellix.dtd"},
        {QN_SERVER_TYPE_TRUVO, "file:/etc/quilan_truvo.dtd"},
        {QN_SERVER_TYPE_SKENDA, "file:/etc/quilan_skenda.dtd"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new handle for each row keeps one row's settings out of the next.
        Handle h;
        c.setup(h.s);
        Elem api("example-api");
        EXPECT_EQ(document(h.s, api.e, c.column), c.expected);
        // The caller's element comes back without the client's attributes.
        EXPECT_EQ(attr_count(api.e), 0u);
        // While it is sent, the element sits inside the client's quilan root. Afterwards it must
        // be a free element again, with no sibling link left.
        EXPECT_EQ(api.e->next, nullptr);
        // Also shows that the p1 prefix of the second row was written to the document only and did
        // not stay in the element's name.
        EXPECT_EQ(encoded(api.e), "<example-api/>");
    }
    for (const auto &[type, id] : system_ids) {
        Handle h;
        ASSERT_EQ(qn_server_set_server_type(h.s, type), 1);
        Elem api("a");
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // "begins with" and anything else is npos.
        EXPECT_EQ(document(h.s, api.e, QN_REQUEST_QLP).rfind(kDecl + id + "'>\n<quilan ", 0), 0u)
            << id;
    }
}

TEST(ClientRequest, NoPlatformAttributeWhenNotStarted)
{
    // Tests share one process, so the library may still be started from another one. Only the
    // platform attribute depends on this; version and language are expected in the document either
    // way.
    qn_shutdown();
    Handle h;
    Elem api("a");
    // The value is given raw and escaped on writing: x<y&z becomes x&lt;y&amp;z in the expected
    // document.
    ASSERT_EQ(qn_child_add_string(api.e, "v", "x<y&z"), api.e->children);
    EXPECT_EQ(document(h.s, api.e),
              kDecl + "file:/etc/quilan_dorvan.dtd'>\n<quilan xmlns=\"" + kUri +
                  "\" version=\"1.21\" tolva_version=\"" TOLVA_VERSION
                  "\" tolva_language=\"C\"><a><v>x&lt;y&amp;z</v></a></quilan>");
}

// An element already named quilan is sent as the root itself, without a second wrapper. The
// client's attributes are then set on the caller's own element and, unlike in the wrapped case,
// stay there.
TEST(ClientRequest, CallerRootIsSentAndKeepsAttributes)
{
    Handle h;
    ASSERT_EQ(qn_server_set_caller_app_name(h.s, "ca"), 1);
    Elem root("quilan");
    // The new children pass to root, whose release frees them as well.
    qn_child_add(root.e, qn_elem_new("api-one"));
    qn_child_add(root.e, qn_elem_new("api-two"));
    // The client replaces this value but the attribute keeps its place, which is why version comes
    // before xmlns in the expected text and after it in the other documents.
    ASSERT_EQ(qn_attr_set(root.e, "version", "9.9"), 1);
    std::string doc = document(h.s, root.e, QN_REQUEST_QLP);
    EXPECT_EQ(doc, kDecl + "file:/etc/quilan_dorvan.dtd'>\n<quilan version=\"1.21\" xmlns=\"" +
                       kUri + "\" app-name=\"ca\"><api-one/><api-two/></quilan>");
    EXPECT_STREQ(qn_attr_get(root.e, "version"), "1.21");
    EXPECT_STREQ(qn_attr_get(root.e, "app-name"), "ca");

    // The name is compared exactly: "Quilan" is an API element to wrap.
    Elem other("Quilan");
    EXPECT_EQ(document(h.s, other.e, QN_REQUEST_QLP),
              kDecl + "file:/etc/quilan_dorvan.dtd'>\n<quilan xmlns=\"" + kUri +
                  "\" version=\"1.21\" app-name=\"ca\"><Quilan/></quilan>");
    EXPECT_EQ(attr_count(other.e), 0u);
}

// Puts quotes, angle brackets and ampersands into every setting, then parses the built document
// again. The values must come back unchanged and the tree must have exactly the expected shape.
TEST(ClientRequest, RootAttributesAreEscapedAndReadBack)
{
    Started started;
    // Written without escaping, the quote would end originator_id and leave an attribute named
    // injected on the root, which is looked for below.
    const char *nasty_oid = "o\" injected=\"1";
    const char *nasty_intent = "say \"hi\" <now> & 'then'";
    // Written without escaping, this would close the root early and open another element.
    const char *nasty_app = "tool</quilan><x a='1'>";
    Handle h(2, 0);
    ASSERT_EQ(qn_server_set_kelmar(h.s, "k<1>"), 1);
    ASSERT_EQ(qn_server_set_originator_id(h.s, nasty_oid), 1);
    ASSERT_EQ(qn_server_set_target_cluster_uuid(h.s, "'u'"), 1);
    ASSERT_EQ(qn_server_set_target_pelorin_name(h.s, "a&b"), 1);
    ASSERT_EQ(qn_server_set_caller_intent(h.s, nasty_intent), 1);
    ASSERT_EQ(qn_server_set_caller_app_name(h.s, "c\"a"), 1);
    ASSERT_EQ(qn_server_set_application_name(nasty_app), 1);

    for (auto column : {QN_REQUEST_HTTP, QN_REQUEST_QLP}) {
        Elem api("example-api");
        std::string doc = document(h.s, api.e, column);
        xml_ctx *ctx = xml_create();
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(xml_parse_string(doc.c_str(), ctx), 1);
        // Checked apart from the return value, since xml_parse_string also returns 1 for a
        // document it complains about.
        EXPECT_EQ(ctx->parse_error, nullptr) << doc;
        // Only looked at here: the tree stays on the stack and goes away with xml_release, so root
        // must not be freed.
        qn_elem_t *root = ctx->elemStack[0].elem;
        ASSERT_NE(root, nullptr);
        EXPECT_STREQ(root->name, "quilan");
        EXPECT_STREQ(qn_attr_get(root, "api-intent"), nasty_intent);
        EXPECT_STREQ(qn_attr_get(root, "app-name"), "c\"a");
        // The session protocol does not carry these attributes, so they are looked up for HTTP
        // alone.
        if (column == QN_REQUEST_HTTP) {
            EXPECT_STREQ(qn_attr_get(root, "originator_id"), nasty_oid);
            EXPECT_STREQ(qn_attr_get(root, "kelmar"), "k<1>");
            EXPECT_STREQ(qn_attr_get(root, "target-cluster-uuid"), "'u'");
            EXPECT_STREQ(qn_attr_get(root, "target-pelorin-name"), "a&b");
            EXPECT_STREQ(qn_attr_get(root, "tolva_app"), nasty_app);
        }
        EXPECT_EQ(qn_attr_get(root, "injected"), nullptr);
        ASSERT_NE(root->children, nullptr);
        EXPECT_STREQ(root->children->name, "example-api");
        EXPECT_EQ(root->children->next, nullptr);
        xml_release(ctx);
    }
}

// Builds the same request again and again while allocations fail. Each run must give either the
// complete document or an error with no text, and must return the caller's element unchanged.
TEST(ClientRequest, OutOfMemoryWhileBuildingFailsCleanly)
{
    Started started;
    Handle h(2, 0);
    ASSERT_EQ(qn_server_namespace(h.s, "ns"), 1);
    ASSERT_EQ(qn_server_set_kelmar(h.s, "k"), 1);
    ASSERT_EQ(qn_server_set_caller_intent(h.s, "i"), 1);
    Elem api("example-api");
    qn_child_add_string(api.e, "in", "v");
    // Both reference texts are taken before the sweep, while memory is still available.
    const std::string clean = document(h.s, api.e);
    const std::string before = encoded(api.e);

    // The first function does one build and hands back its return code and text. The second judges
    // them, told whether an allocation failed in that run.
    alloc_failure_sweep(
        [&] {
            qn_request_t req;
            int rc = qn_request_build(h.s, api.e, QN_REQUEST_HTTP, &req);
            std::string doc = req.doc ? std::string(req.doc, req.doc_len) : std::string();
            // Called after a failed build too, as it is what puts the caller's element back in
            // order.
            qn_request_finish(&req);
            return std::make_pair(rc, doc);
        },
        [&](const std::pair<int, std::string> &r, bool failed, long n) {
            if (failed) {
                EXPECT_TRUE(r.first == -1 || r.first == -2) << n;
                EXPECT_EQ(r.second, "") << n;
            } else {
                EXPECT_EQ(r.first, 0);
                EXPECT_EQ(r.second, clean);
            }
            // Checked for failed and successful runs alike, because all runs share api: an
            // attribute left behind by one would end up in the document of the next.
            EXPECT_EQ(attr_count(api.e), 0u) << n;
            EXPECT_EQ(encoded(api.e), before) << n;
        });
}

// Tells two kinds of failure apart. A style that cannot be served still yields a failed results
// element, while a missing handle, element or API name yields null with errno set to EINVAL.
TEST(ClientInvoke, StylesWithoutPathAndBadArguments)
{
    Handle h;
    Elem api("example-api");
    qn_child_add_string(api.e, "in", "1");
    const std::string before = encoded(api.e);

    struct {
        int style;
        const char *reason;
        int eno;
    } const cases[] = {
        {QN_STYLE_RPC, "No RPC support on UNIX", 13011},
        {5, "Unrecognized server authentication style", 13002},
        {7, "Unrecognized server authentication style", 13002},
    };
    for (const auto &c : cases) {
        // The handle is reused, so each round also replaces the style of the round before.
        qn_server_set_style(h.s, static_cast<qn_style_t>(c.style));
        qn_elem_t *r = qn_server_invoke_elem(h.s, api.e);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->name, "results");
        EXPECT_EQ(qn_results_status(r), 0);
        EXPECT_STREQ(qn_results_reason(r), c.reason);
        EXPECT_EQ(qn_results_errno(r), c.eno);
        qn_elem_free(r);
        EXPECT_EQ(encoded(api.e), before);
        EXPECT_EQ(attr_count(api.e), 0u);
    }

    // Cleared before each call, so that EINVAL left over from one call cannot pass for the answer
    // of the next.
    errno = 0;
    EXPECT_EQ(qn_server_invoke_elem(nullptr, api.e), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_server_invoke_elem(h.s, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_server_invoke(h.s, nullptr, "a", "b", nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_server_invoke(nullptr, "api", nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// Line breaks in user, password or host would end up in the request headers. The rows try CR LF, a
// lone LF and a lone CR, over both protocols and with several styles, and expect a refusal before
// any connection is made.
TEST(ClientInvoke, LineBreakInHeaderTextsIsRefusedBeforeSending)
{
    qn_test::PeerOptions opt;
    opt.timeout_ms = 300;
    // Would answer with status 500 if a request did get through, so the reason text would differ
    // from the expected one as well.
    qn_test::Peer peer(qn_test::Peer::reply("HTTP/1.1 500 x\r\nContent-Length: 0\r\n\r\n"), opt);
    const std::string http = "HTTP POST - User name, password or host holds a line break; "
                             "request not sent.";
    const std::string qlp = "QLP - User name, password or host holds a line break; "
                            "request not sent.";
    struct {
        const char *what;
        const char *host;
        const char *user;
        const char *password;
        qn_style_t style;
        std::string reason;
    } const cases[] = {
        {"user, HTTP", "127.0.0.1", "admin\r\nX-Injected: 1", "pw", QN_STYLE_LOGIN_PASSWORD, http},
        {"password, host equivalence", "127.0.0.1", "admin", "pw\nx", QN_STYLE_HOSTSEQUIV, http},
        {"host, certificate", "127.0.0.1\r\nX: y", "", "", QN_STYLE_CERTIFICATE, http},
        {"password, session", "127.0.0.1", "admin", "pw\r", QN_STYLE_QLP, qlp},
        {"user, session", "127.0.0.1", "ad\nmin", "pw", QN_STYLE_QLP, qlp},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Handle h(1, 21, c.host);
        qn_server_set_style(h.s, c.style);
        ASSERT_EQ(qn_server_set_port(h.s, peer.port()), 1);
        // The setter accepts the line break and returns 1; the refusal comes only when the call is
        // invoked.
        ASSERT_EQ(qn_server_set_admin_user(h.s, c.user, c.password), 1);
        Elem api("example-api");
        qn_elem_t *r = qn_server_invoke_elem(h.s, api.e);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(qn_results_status(r), 0);
        EXPECT_EQ(qn_results_errno(r), 13001);
        EXPECT_EQ(qn_results_reason(r), c.reason);
        qn_elem_free(r);
        EXPECT_EQ(attr_count(api.e), 0u);
    }
    EXPECT_TRUE(peer.wait_done());
    // This is the proof that nothing was sent: the reason text alone would not show whether a
    // connection had been opened first.
    EXPECT_EQ(peer.connections(), 0u);
}

TEST(ClientInvoke, NameValuePairsBecomeInputsOverHttp)
{
    const std::string body = "<?xml version='1.0' encoding='utf-8' ?>\n"
                             "<quilan><results status=\"passed\"><out>7</out></results></quilan>";
    qn_test::Peer peer(qn_test::Peer::reply(qn_test::http_reply(body)));
    Handle h(1, 21, "127.0.0.1");
    ASSERT_EQ(qn_server_set_server_type(h.s, QN_SERVER_TYPE_JORVELLE), 1);
    ASSERT_EQ(qn_server_set_transport(h.s, QN_SERVER_TRANSPORT_HTTP, nullptr, peer.port()), 1);

    // Arguments are read as name and value in turn up to a null. The null value of name2 ends the
    // list there, so name2 and everything after it are left out. The casts are needed because a
    // variadic call does not convert its arguments to the expected pointer type.
    qn_elem_t *r = qn_server_invoke(h.s, "example-api", "name1", "value1", "name2",
                                    static_cast<const char *>(nullptr), "name3", "value3",
                                    static_cast<const char *>(nullptr));
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "results");
    EXPECT_EQ(qn_results_status(r), 1);
    EXPECT_STREQ(qn_child_get_string(r, "out"), "7");
    qn_elem_free(r);

    std::string request = peer.request(0);
    // The closing quilan tag is part of the pattern, so nothing may follow name1 inside the API
    // element or after it.
    EXPECT_NE(request.find("<example-api><name1>value1</name1></example-api></quilan>"),
              std::string::npos)
        << request;
    EXPECT_EQ(request.find("name2"), std::string::npos);
    EXPECT_EQ(request.find("name3"), std::string::npos);
}

// A kept connection was opened under the old TLS settings. Changing them must drop it, or the next
// call would go out over a connection that was never checked against the new ones.
TEST(ClientInvoke, TlsSettingChangeDropsKeptHttpsConnection)
{
    const qn_test::TestCerts &certs = qn_test::test_certs();
    const std::string body = "<quilan><results status=\"passed\"/></quilan>";
    qn_test::PeerOptions opt = qn_test::with_tls({});
    // One connection for the first call and one for the attempt after the change.
    opt.max_connections = 2;
    opt.timeout_ms = 2000;
    // Each connection answers one request and then waits for the client to
    // close it, so a second request on a reused connection gets no answer.
    qn_test::Peer peer(
        [&](qn_test::Conn &c) {
            if (!c.read_request())
                return;
            c.send(qn_test::http_reply(body));
            c.read_to_eof();
        },
        opt);
    Handle h(1, 21, "127.0.0.1");
    ASSERT_EQ(qn_server_set_server_type(h.s, QN_SERVER_TYPE_TRUVO), 1);
    ASSERT_EQ(qn_server_set_transport(h.s, QN_SERVER_TRANSPORT_HTTPS, nullptr, peer.port()), 1);
    ASSERT_EQ(qn_server_set_timeout(h.s, 2), 1);
    // Without this there would be no kept connection for the settings to drop.
    ASSERT_EQ(qn_server_set_keep_alive(h.s, 1), 1);

    qn_elem_t *r = qn_server_invoke(h.s, "example-api", static_cast<const char *>(nullptr));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(qn_results_status(r), 1) << qn_results_reason(r);
    qn_elem_free(r);
    // Makes sure the connection really was kept; otherwise the null check after the change would
    // prove nothing.
    ASSERT_NE(h.s->sock, nullptr);

    // Now the server must be signed by a CA that did not sign it: the next
    // call has to connect anew and fail the handshake.
    ASSERT_EQ(qn_server_set_server_cert_verification(h.s, 1), 1);
    ASSERT_EQ(qn_server_set_ca_certs(h.s, certs.other_ca_cert.c_str()), 1);
    // The setters themselves close the connection, before the next call is made.
    EXPECT_EQ(h.s->sock, nullptr);
    r = qn_server_invoke(h.s, "example-api", static_cast<const char *>(nullptr));
    ASSERT_NE(r, nullptr);
    // The status alone could also come from a reused connection that got no answer. The count of
    // two connections below rules that out.
    EXPECT_EQ(qn_results_status(r), 0);
    qn_elem_free(r);
    // Waits for the peer to finish before its connection count is read.
    EXPECT_TRUE(peer.wait_done());
    EXPECT_EQ(peer.connections(), 2u);
}

}  // namespace
