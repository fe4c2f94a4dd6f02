// Allocation-failure sweeps of the operations that talk to a peer or serve
// a request: the server's dispatch with schemas, the client's request
// document and invocation, and the appliance commands. Each run fails the
// n-th pool allocation; the operation must answer with its documented
// failure, never crash, and never report success while output is missing.
// The sanitizer build checks that no run leaks.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <quilan/appliance.h>
#include <quilan/client.h>
#include <quilan/results.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "client_test_util.h"
#include "appliance_fake.h"
#include "client/client_internal.h"
#include "elem_alloc_sweep.h"
#include "server_test_util.h"
#include "support/certs.h"
#include "support/peer.h"
#include "support/replies.h"

namespace {

// ---- Reading a reply without the pool ------------------------------------

// One results element of a reply document.
struct ReplyResult {
    // A missing attribute is read as empty text, so a result without a status does not count as
    // passed.
    std::string status;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> children;  // name, text
};

// Parses a reply with libxml2 alone (no pool allocation), so that the
// checks do not disturb the counts. False when it is not well-formed.
bool read_reply(const std::string &text, std::vector<ReplyResult> *out)
{
    out->clear();
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "reply.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc)
        return false;
    auto prop = [](xmlNodePtr n, const char *name) {
        xmlChar *v = xmlGetProp(n, reinterpret_cast<const xmlChar *>(name));
        std::string s = v ? reinterpret_cast<const char *>(v) : "";
        xmlFree(v);
        return s;
    };
    for (xmlNodePtr r = xmlDocGetRootElement(doc)->children; r; r = r->next) {
        if (r->type != XML_ELEMENT_NODE ||
            std::strcmp(reinterpret_cast<const char *>(r->name), "results") != 0)
            continue;
        ReplyResult rr{prop(r, "status"), prop(r, "reason"), {}};
        for (xmlNodePtr c = r->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE)
                continue;
            xmlChar *t = xmlNodeGetContent(c);
            rr.children.emplace_back(reinterpret_cast<const char *>(c->name),
                                     t ? reinterpret_cast<const char *>(t) : "");
            xmlFree(t);
        }
        out->push_back(std::move(rr));
    }
    xmlFreeDoc(doc);
    return true;
}

// ---- Server dispatch with schemas ----------------------------------------

using namespace qn_test;

struct HandlerLog {
    int calls = 0;
    int invalid_inputs = 0;    // calls that got inputs the schema refuses
    bool output_lost = false;  // the handler's own output could not be added
};
// Global because the handlers are registered with null data and so have no pointer to the fixture.
HandlerLog g_handler;

// Adds "hello <who>" for a valid count; notes a call with bad inputs.
void greet(vorn_t *, qn_elem_t *in, qn_elem_t *out)
{
    ++g_handler.calls;
    const char *who = qn_child_get_string(in, "who");
    const char *count = qn_child_get_string(in, "count");
    // count is good when its leading run of digits spans the whole text. A negative count, which
    // the schema accepts, would be noted as invalid here, so the requests use none.
    if (!who || !*who || (count && std::strspn(count, "0123456789") != std::strlen(count)))
        ++g_handler.invalid_inputs;
    const std::string text = std::string("hello ") + (who ? who : "");
    // A lost output is noted rather than reported, since an allocation failing in this call is the
    // handler's to bear and says nothing about the dispatcher.
    if (!qn_child_add_string(out, "greeting", text.c_str()))
        g_handler.output_lost = true;
}

// Writes an output the schema does not know.
void leaky(vorn_t *, qn_elem_t *, qn_elem_t *out)
{
    ++g_handler.calls;
    if (!qn_child_add_string(out, "secret", "x"))
        g_handler.output_lost = true;
}

// who is required and must hold text, count may be absent but must be an integer when given, and
// greeting is a required output because it lacks VORN_F_OPTIONAL.
vorn_apielement_t greet_schema[] = {
    {"who", "string", VORN_F_NONEMPTY, V_PLAIN},
    {"count", "integer", VORN_F_OPTIONAL | VORN_F_INTEGER | VORN_F_VALIDATE, V_PLAIN},
    {"greeting", "string", VORN_F_OUTPUT, V_PLAIN},
    {nullptr, nullptr, 0, V_PLAIN}};
// public is optional, so leaky's one offence is the unknown element it writes, and a failed result
// cannot be blamed on a missing output.
vorn_apielement_t leaky_schema[] = {{"public", "string", VORN_F_OUTPUT | VORN_F_OPTIONAL, V_PLAIN},
                                    {nullptr, nullptr, 0, V_PLAIN}};

class DispatchSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = vorn_server_new(kNs, kDtd, allow_all, nullptr, 1, 21);
        ASSERT_NE(server, nullptr);
        // The server keeps pointers to these records and their names, which is why they live in
        // the fixture and outlast vorn_server_free.
        apis[0] = {kNs, "greet", greet, nullptr, VORN_morbel, 0, greet_schema};
        apis[1] = {kNs, "leaky", leaky, nullptr, VORN_morbel, 0, leaky_schema};
        // The null apiname ends the loop in vorn_add_handler_array.
        apis[2] = {};
        ASSERT_TRUE(vorn_add_handler_array(server, apis, nullptr));
        // Every log kind on, so that the log texts are made under the sweep too.
        vorn_set_logger(server, record_logger);
        vorn_set_logger_flags(server, VORN_LOG_REQUEST | VORN_LOG_REPLY | VORN_LOG_FAILURE);
        g_handler = {};
    }
    void TearDown() override
    {
        vorn_server_free(server);
        log_reset();
    }

    // Sweeps vorn_execute over xml; judge(results, n, failed) runs for every
    // well-formed reply that came back (g_handler tells what the handler
    // saw). Returns the number of replies.
    template <typename Judge> int sweep(const std::string &xml, Judge judge)
    {
        int replies = 0;
        alloc_failure_sweep(
            [&] {
                g_handler = {};
                errno = 0;
                return vorn_execute(server, "alice", xml.c_str(), "127.0.0.1");
            },
            [&](char *reply, bool failed, long n) {
                if (!reply) {
                    EXPECT_TRUE(failed) << n;
                    EXPECT_EQ(errno, ENOMEM) << n;
                    return;
                }
                ++replies;
                const std::string text = reply;
                mempool_free(mempool_default(), reply);
                std::vector<ReplyResult> results;
                // A reply cut short by a failed append may be malformed:
                // then no client reads a success out of it.
                if (read_reply(text, &results))
                    judge(results, n, failed);
                else
                    EXPECT_TRUE(failed) << n << ": " << text;
            });
        return replies;
    }

    vorn_server_t *server = nullptr;
    vorn_apilist_t apis[3]{};
};

TEST_F(DispatchSweep, ValidCallPassesWithItsOutputOrFails)
{
    const std::string xml = request("<greet><who>bob</who><count>3</count></greet>"
                                    "<greet><who>eve</who></greet>",
                                    "version='1.21' app-name='sweep'");
    const int replies = sweep(xml, [](const std::vector<ReplyResult> &rs, long n, bool failed) {
        // Only an undisturbed run owes both results; after a failure the reply may hold fewer.
        if (!failed) {
            ASSERT_EQ(rs.size(), 2u);
        }
        for (size_t i = 0; i < rs.size(); ++i) {
            if (rs[i].status != "passed")
                continue;
            // A passed call carries the whole greeting, unless the test's
            // handler itself could not add it.
            if (g_handler.output_lost)
                continue;
            // The handler adds one child, so a passed result without it would be an output dropped
            // in silence.
            ASSERT_EQ(rs[i].children.size(), 1u) << n;
            EXPECT_EQ(rs[i].children[0].second, i == 0 ? "hello bob" : "hello eve") << n;
        }
    });
    // Without a single reply the judge would not have run and the checks would have passed on
    // nothing.
    EXPECT_GT(replies, 0);
}

TEST_F(DispatchSweep, InvalidInputsNeverReachTheHandlerNorPass)
{
    // Each case breaks one rule of greet_schema: who is absent, who is blank, 3x stops being an
    // integer at the x, and zzz has no schema entry.
    const struct {
        const char *what;
        std::string calls;
    } cases[] = {
        {"missing input", "<greet/>"},
        {"empty input", "<greet><who>  </who></greet>"},
        {"bad integer", "<greet><who>bob</who><count>3x</count></greet>"},
        {"extra input", "<greet><who>bob</who><zzz/></greet>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The failed flag goes unused because the rule holds with and without a lost allocation.
        // An error path that skipped validation would show up as a call with bad inputs or as a
        // passed result.
        sweep(request(c.calls), [](const std::vector<ReplyResult> &rs, long n, bool) {
            EXPECT_EQ(g_handler.invalid_inputs, 0) << n;
            // greet does not look for unknown elements, so for the extra input the status is what
            // proves the refusal.
            for (const ReplyResult &r : rs)
                EXPECT_NE(r.status, "passed") << n;
        });
    }
}

TEST_F(DispatchSweep, StrictOutputCheckNeverPassesAnUnknownOutput)
{
    setenv("SCHEMA_VALIDATOR", "on", 1);
    // The first request switches the server's check on for good.
    const std::string xml = request("<leaky/>");
    EXPECT_NE(execute(server, xml).find("status=\"failed\""), std::string::npos);
    // Unset before the sweep, so the runs rely on the flag stored in the server and later tests do
    // not inherit the setting.
    unsetenv("SCHEMA_VALIDATOR");
    sweep(xml, [](const std::vector<ReplyResult> &rs, long n, bool) {
        for (const ReplyResult &r : rs) {
            // A handler that could not add its output has nothing to refuse.
            if (!g_handler.output_lost) {
                EXPECT_NE(r.status, "passed") << n;
            }
            // The refused output must not travel in the reply either, whatever status the result
            // carries.
            for (const auto &child : r.children)
                EXPECT_NE(child.first, "secret") << n;
        }
    });
}

// ---- Client: request document and invocation -----------------------------

std::string encode(const qn_elem_t *e)
{
    char *t = qn_elem_encode(e, -1, "");
    // A failed encoding gives a text that differs from the saved one, so the comparison fails
    // instead of reading a null.
    std::string s = t ? t : "<null>";
    qn_free(t);
    return s;
}

using qn_test::Handle;

Handle sweep_handle()
{
    // Set up outside the swept operation, so these allocations are not among those made to fail.
    // The ampersand in the intent has to be escaped in the request.
    Handle h(qn_server_open("127.0.0.1", 1, 21));
    EXPECT_TRUE(h);
    EXPECT_TRUE(qn_server_set_admin_user(h.get(), "root", "s3cret"));
    EXPECT_TRUE(qn_server_set_caller_app_name(h.get(), "sweeper"));
    EXPECT_TRUE(qn_server_set_caller_intent(h.get(), "testing & more"));
    EXPECT_EQ(qn_server_set_originator_id(h.get(), "oid-1"), 1);
    return h;
}

qn_elem_t *sample_call()
{
    qn_elem_t *e = qn_elem_new("volume-create");
    // The angle brackets make an unescaped value break the document. The caller owns the element
    // and frees it.
    qn_child_add_string(e, "volume", "v<1>");
    qn_child_add_string(e, "size", "4096");
    return e;
}

TEST(RequestBuildSweep, DocumentIsWholeOrAbsentAndCallerElementUntouched)
{
    Handle h = sweep_handle();
    // The call is given once bare, for qn_request_build to wrap, and once already inside the
    // caller's own quilan root.
    for (bool own_root : {false, true}) {
        SCOPED_TRACE(own_root ? "caller's root" : "wrapped call");
        qn_elem_t *call = sample_call();
        qn_elem_t *given = call;
        if (own_root) {
            given = qn_elem_new("quilan");
            qn_child_add(given, call);
        }
        const std::string call_text = encode(call);
        std::string clean;
        for (qn_request_column_t column : {QN_REQUEST_HTTP, QN_REQUEST_QLP}) {
            {
                qn_request_t req;
                ASSERT_EQ(qn_request_build(h.get(), given, column, &req), 0);
                // An undisturbed document for each column is the yardstick: a run that reports
                // success must match it byte for byte.
                clean = std::string(req.doc, req.doc_len);
                qn_request_finish(&req);
            }
            alloc_failure_sweep(
                [&] {
                    qn_request_t req;
                    const int rc = qn_request_build(h.get(), given, column, &req);
                    // The request travels to the check as a plain copy of the struct, so it is
                    // finished there and not here.
                    return std::make_pair(rc, req);
                },
                [&](std::pair<int, qn_request_t> &r, bool failed, long n) {
                    qn_request_t &req = r.second;
                    if (r.first == 0) {
                        ASSERT_NE(req.doc, nullptr) << n;
                        EXPECT_EQ(std::string(req.doc, req.doc_len), clean) << n;
                    } else {
                        // A failure must have an injected cause, give one of the two failure
                        // codes, and leave no half-built document.
                        EXPECT_TRUE(failed) << n;
                        EXPECT_TRUE(r.first == -1 || r.first == -2) << n;
                        EXPECT_EQ(req.doc, nullptr) << n;
                    }
                    qn_request_finish(&req);
                    // The caller's element is back, whole and detached.
                    EXPECT_EQ(encode(call), call_text) << n;
                    if (!own_root) {
                        EXPECT_EQ(call->next, nullptr) << n;
                    }
                });
        }
        qn_elem_free(given);
    }
}

// The 14 characters of the prefix and 200 x make a name of 214, the length the invoke sweep looks
// for to notice a cut value.
const std::string kReplyDoc = "<?xml version='1.0' encoding='utf-8'?><quilan>"
                              "<results status=\"passed\"><n>7</n><name>vol-long-name-" +
                              std::string(200, 'x') + "</name></results></quilan>";

const std::string kHttpReply = qn_test::http_reply(kReplyDoc, "Content-Type: text/xml\r\n");

// Answers every HTTP request of a connection with kReplyDoc.
void http_script(qn_test::Conn &c)
{
    // Looping serves the kept-alive connections; the script ends when no further request can be
    // read or the answer cannot be sent.
    while (c.read_request())
        if (!c.send(kHttpReply))
            return;
}

// Reads one session request (head and announced payload) and answers it.
void qlp_script(qn_test::Conn &c)
{
    if (!c.read_request())
        return;
    c.send(qn_test::qlp_reply(kReplyDoc));
}

TEST(InvokeSweep, EveryRunGivesAResultThatIsWholeOrFailed)
{
    char err[256];
    ASSERT_TRUE(qn_startup(err, sizeof err) != 0 || qn_is_started());
    unsetenv("XMLDEBUG");
    const struct {
        const char *what;
        qn_server_transport_t transport;
        bool keep_alive;
    } cases[] = {
        {"http", QN_SERVER_TRANSPORT_HTTP, false},
        {"http kept alive", QN_SERVER_TRANSPORT_HTTP, true},
        {"https kept alive", QN_SERVER_TRANSPORT_HTTPS, true},
        {"session", QN_SERVER_TRANSPORT_QLP, false},
        {"session over TLS", QN_SERVER_TRANSPORT_QLPS, false},
    };
    const qn_test::TestCerts &certs = qn_test::test_certs();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qn_test::PeerOptions opt;
        opt.max_connections = 5000;
        opt.timeout_ms = 3000;
        const bool tls =
            c.transport == QN_SERVER_TRANSPORT_HTTPS || c.transport == QN_SERVER_TRANSPORT_QLPS;
        const bool session =
            c.transport == QN_SERVER_TRANSPORT_QLP || c.transport == QN_SERVER_TRANSPORT_QLPS;
        opt.tls = tls;
        opt.cert_file = certs.server_cert;
        opt.key_file = certs.server_key;
        qn_test::Peer peer(
            session ? qn_test::Peer::Script(qlp_script) : qn_test::Peer::Script(http_script), opt);
        Handle h = sweep_handle();
        if (tls) {
            ASSERT_TRUE(qn_server_set_ca_certs(h.get(), certs.ca_cert.c_str()));
            ASSERT_TRUE(qn_server_set_server_cert_verification(h.get(), 1));
        }
        if (session) {
            ASSERT_TRUE(qn_server_set_transport_type(h.get(), c.transport, nullptr));
            ASSERT_TRUE(qn_server_set_port(h.get(), peer.port()));
        } else {
            ASSERT_TRUE(qn_server_set_transport(h.get(), c.transport, nullptr, peer.port()));
            ASSERT_TRUE(qn_server_set_server_type(h.get(), QN_SERVER_TYPE_TRUVO));
            ASSERT_TRUE(qn_server_set_keep_alive(h.get(), c.keep_alive));
        }
        qn_elem_t *call = sample_call();
        const std::string call_text = encode(call);
        int failures = 0;
        const long used = alloc_failure_sweep(
            [&] { return qn_server_invoke_elem(h.get(), call); },
            [&](qn_elem_t *r, bool failed, long n) {
                ASSERT_NE(r, nullptr) << n;
                if (qn_results_status(r)) {
                    EXPECT_EQ(qn_child_get_int(r, "n", 0), 7) << n;
                    const char *name = qn_child_get_string(r, "name");
                    EXPECT_EQ(name ? std::strlen(name) : 0, 214u) << n;
                } else {
                    ++failures;
                    EXPECT_TRUE(failed) << n << ": " << qn_results_reason(r);
                    EXPECT_NE(qn_results_errno(r), 0) << n;
                    // The reply is well-formed: a shortage is never its fault.
                    EXPECT_NE(std::string(qn_results_reason(r)).rfind("Parsing error", 0), 0u)
                        << n << ": " << qn_results_reason(r);
                }
                qn_elem_free(r);
                EXPECT_EQ(encode(call), call_text) << n;
                EXPECT_EQ(call->next, nullptr) << n;
            });
        EXPECT_GT(used, 0);
        EXPECT_GT(failures, 0);
        qn_elem_free(call);
    }
}

// A well-formed reply of many elements, sent in small pieces so that its
// parse spans many reads.
const std::string kLongReplyDoc = [] {
    std::string d = "<?xml version='1.0'?><quilan><results status=\"passed\">";
    for (int i = 0; i < 4000; ++i)
        d += "<volume-info><name>v" + std::to_string(i) + "</name></volume-info>";
    return d + "</results></quilan>";
}();

void send_in_pieces(qn_test::Conn &c, const std::string &head, const std::string &body,
                    bool chunked)
{
    if (!c.send(head))
        return;
    for (size_t at = 0; at < body.size(); at += 4096) {
        std::string piece = body.substr(at, 4096);
        if (chunked) {
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            piece = size + piece + "\r\n";
        }
        if (!c.send(piece))
            return;
    }
    if (chunked)
        c.send("0\r\n\r\n");
}

// An allocation that fails in the middle of a streamed parse is reported as
// memory running out, never as a fault of the reply.
TEST(InvokeSweep, ShortageInTheMiddleOfAStreamedParseIsOutOfMemory)
{
    char err[256];
    ASSERT_TRUE(qn_startup(err, sizeof err) != 0 || qn_is_started());
    unsetenv("XMLDEBUG");
    const size_t length = kLongReplyDoc.size();
    const struct {
        const char *what;
        bool session;
        std::string head;
        bool chunked;
        int eno;
        const char *reason;
    } cases[] = {
        {"http, length", false, qn_test::http_head(qn_test::content_length(length)), false,
         QN_API_ERR_NO_MEMORY, "Unable to allocate memory"},
        {"http, chunked", false, qn_test::http_chunked_head(), true, QN_API_ERR_NO_MEMORY,
         "Unable to allocate memory"},
        {"session", true, qn_test::qlp_head(length), false, QN_API_ERR_QLP_NO_MEMORY,
         "QLP - Call succeeded, but can't allocate reply XML buffer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qn_test::PeerOptions opt;
        opt.max_connections = 2;
        qn_test::Peer peer(
            [&c](qn_test::Conn &conn) {
                if (c.session ? conn.read_until("</quilan>") : conn.read_request())
                    send_in_pieces(conn, c.head, kLongReplyDoc, c.chunked);
            },
            opt);
        Handle h = sweep_handle();
        if (c.session) {
            ASSERT_TRUE(qn_server_set_transport_type(h.get(), QN_SERVER_TRANSPORT_QLP, nullptr));
            ASSERT_TRUE(qn_server_set_port(h.get(), peer.port()));
        } else {
            ASSERT_TRUE(
                qn_server_set_transport(h.get(), QN_SERVER_TRANSPORT_HTTP, nullptr, peer.port()));
        }
        qn_elem_t *call = sample_call();
        // A whole run counts the allocations; the parse of 4,000 elements
        // makes nearly all of them, so three quarters in is inside it.
        const long before = mempool_alloc_count();
        qn_elem_t *whole = qn_server_invoke_elem(h.get(), call);
        const long made = mempool_alloc_count() - before;
        ASSERT_TRUE(qn_results_status(whole)) << qn_results_reason(whole);
        qn_elem_free(whole);
        mempool_fail_at(made * 3 / 4);
        qn_elem_t *r = qn_server_invoke_elem(h.get(), call);
        mempool_fail_at(0);
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(qn_results_status(r));
        EXPECT_EQ(qn_results_errno(r), c.eno);
        EXPECT_STREQ(qn_results_reason(r), c.reason);
        qn_elem_free(r);
        qn_elem_free(call);
        EXPECT_TRUE(peer.wait_done());
    }
}

// Passes a call only when both inputs of sample_call arrived.
void inputs_script(qn_test::Conn &c)
{
    while (c.read_request()) {
        const std::string &got = c.received();
        const bool whole = got.find("<volume>v&lt;1&gt;</volume>") != std::string::npos &&
                           got.find("<size>4096</size>") != std::string::npos;
        const std::string doc =
            std::string("<?xml version='1.0'?><quilan>") +
            (whole ? "<results status=\"passed\"/>"
                   : "<results status=\"failed\" reason=\"input missing\" errno=\"13006\"/>") +
            "</quilan>";
        if (!c.send(qn_test::http_reply(doc)))
            return;
    }
}

TEST(InvokeSweep, NamedInputsAreSentWholeOrNotAtAll)
{
    qn_test::PeerOptions opt;
    opt.max_connections = 5000;
    opt.timeout_ms = 3000;
    qn_test::Peer peer(inputs_script, opt);
    Handle h = sweep_handle();
    ASSERT_TRUE(qn_server_set_transport(h.get(), QN_SERVER_TRANSPORT_HTTP, nullptr, peer.port()));
    int nulls = 0;
    alloc_failure_sweep(
        [&] {
            errno = 0;
            // Inputs are name and value pairs ended by a null. The cast gives the terminator its
            // pointer type, since a variable argument list does not convert it to the type being
            // read.
            qn_elem_t *r = qn_server_invoke(h.get(), "volume-create", "volume", "v<1>", "size",
                                            "4096", static_cast<const char *>(nullptr));
            return std::make_pair(r, errno);
        },
        [&](std::pair<qn_elem_t *, int> &r, bool failed, long n) {
            if (!r.first) {
                ++nulls;
                EXPECT_TRUE(failed) << n;
                EXPECT_EQ(r.second, ENOMEM) << n;
                return;
            }
            // A failed result is fine after a lost allocation, but not with the peer's marker:
            // that would mean the client had sent a call without one of its inputs.
            if (!qn_results_status(r.first)) {
                EXPECT_TRUE(failed) << n;
                EXPECT_STRNE(qn_results_reason(r.first), "input missing") << n;
            }
            qn_elem_free(r.first);
        });
    // At least one run must take the null path, or its errno check would have been idle.
    EXPECT_GT(nulls, 0);
}

// ---- Appliance commands ---------------------------------------------------

using namespace appliance_fake;

// A fake appliance that answers every connection with one reply.
struct Fake {
    explicit Fake(const std::string &reply) : peer(qn_test::Peer::reply(reply), options()) {}
    static qn_test::PeerOptions options()
    {
        qn_test::PeerOptions o;
        o.max_connections = 5000;
        o.timeout_ms = 3000;
        return o;
    }
    qn_test::Peer peer;
    AuthInfo a = auth();
};

bool documented_failure(jv_api_error_t rc)
{
    return rc == JV_API_ERROR || rc == JV_API_TRANSPORT_ERROR || rc == JV_API_PARSE_ERROR;
}

TEST(ApplianceSweep, ShowSetAndListAreWholeOrFail)
{
    Fake show(passed("<value>" + std::string(300, 'v') + "</value>"));
    alloc_failure_sweep(
        [&] {
            auto *buf = new std::string(400, '#');
            char *errors = nullptr;
            const jv_api_error_t rc =
                jv_api_show("127.0.0.1", show.peer.port(), &show.a, "k", &(*buf)[0], 400, &errors);
            return std::make_tuple(rc, buf, errors);
        },
        [](std::tuple<jv_api_error_t, std::string *, char *> &r, bool failed, long n) {
            auto [rc, buf, errors] = r;
            std::unique_ptr<std::string> owned(buf);
            pool_text owned_errors(errors);
            if (rc == JV_API_SUCCESS) {
                EXPECT_EQ(std::string(buf->c_str()), std::string(300, 'v')) << n;
            } else {
                EXPECT_TRUE(failed) << n;
                EXPECT_TRUE(documented_failure(rc)) << n << ": " << rc;
                EXPECT_EQ(*buf, std::string(400, '#')) << n;  // left alone
            }
        });

    Fake set(passed());
    alloc_failure_sweep(
        [&] {
            char *errors = nullptr;
            return std::make_pair(jv_api_set("127.0.0.1", set.peer.port(), &set.a, "web.title",
                                             "a <b> & 'c'", &errors),
                                  errors);
        },
        [](std::pair<jv_api_error_t, char *> &r, bool failed, long n) {
            pool_text owned(r.second);
            if (r.first != JV_API_SUCCESS) {
                EXPECT_TRUE(failed) << n;
                EXPECT_TRUE(documented_failure(r.first)) << n << ": " << r.first;
            }
        });

    std::string files;
    for (int i = 0; i < 12; ++i)
        files += "<file name='image-" + std::to_string(i) + ".img'/>";
    Fake list(passed(files));
    alloc_failure_sweep(
        [&] {
            ptrarray_t *out = nullptr;
            return std::make_pair(jv_api_list("127.0.0.1", list.peer.port(), &list.a, &out), out);
        },
        [](std::pair<jv_api_error_t, ptrarray_t *> &r, bool failed, long n) {
            array_ptr owned(r.second);
            if (r.first == JV_API_SUCCESS) {
                ASSERT_NE(r.second, nullptr) << n;
                ASSERT_EQ(ptrarray_size(r.second), 12u) << n;
                for (size_t i = 0; i < 12; ++i)
                    EXPECT_STREQ(static_cast<const char *>(ptrarray_get(r.second, i)),
                                 ("image-" + std::to_string(i) + ".img").c_str())
                        << n;
            } else {
                EXPECT_TRUE(failed) << n;
                EXPECT_TRUE(documented_failure(r.first)) << n << ": " << r.first;
                EXPECT_EQ(r.second, nullptr) << n;
            }
        });
}

// The "name=value;..." text of a figure table, names in order.
std::string figures(strtab_t *t, const std::vector<std::string> &names)
{
    std::string s;
    for (const std::string &name : names) {
        // An absent figure shows as "?", so it fails the comparison instead of passing a null on
        // to the string.
        const char *v = strtab_get(t, name.c_str());
        s += name + "=" + (v ? v : "?") + ";";
    }
    return s;
}

TEST(ApplianceSweep, StatisticsViewsAreWholeOrFail)
{
    array_ptr figs(ptrarray_new(nullptr));
    ptrarray_append(figs.get(), const_cast<char *>("name"));
    ptrarray_append(figs.get(), const_cast<char *>("bytes"));

    Fake general(passed("<attrs name='name'>all</attrs><attrs name='bytes'>12</attrs>"));
    alloc_failure_sweep(
        [&] {
            strtab_t *out = nullptr;
            return std::make_pair(jv_api_stats_general("127.0.0.1", general.peer.port(), &general.a,
                                                       figs.get(), &out),
                                  out);
        },
        [](std::pair<jv_api_error_t, strtab_t *> &r, bool failed, long n) {
            table_ptr owned(r.second);
            if (r.first == JV_API_SUCCESS) {
                ASSERT_NE(r.second, nullptr) << n;
                EXPECT_EQ(figures(r.second, {"name", "bytes"}), "name=all;bytes=12;") << n;
            } else {
                EXPECT_TRUE(failed) << n;
                EXPECT_TRUE(documented_failure(r.first)) << n << ": " << r.first;
                EXPECT_EQ(r.second, nullptr) << n;
            }
        });

    std::string items;
    for (int i = 0; i < 6; ++i)
        items += "<item><attrs name='name'>s" + std::to_string(i) + "</attrs><attrs name='bytes'>" +
                 std::to_string(i * 10) + "</attrs></item>";
    Fake view(passed(items));
    array_ptr urls(ptrarray_new(nullptr));
    ptrarray_append(urls.get(), const_cast<char *>("rtsp://origin.example/a&b"));
    for (bool server : {true, false}) {
        SCOPED_TRACE(server ? "server view" : "client view");
        alloc_failure_sweep(
            [&] {
                ptrarray_t *out = nullptr;
                const int port = view.peer.port();
                const jv_api_error_t rc = server
                                              ? jv_api_stats_server("127.0.0.1", port, &view.a,
                                                                    figs.get(), "bytes", 6, &out)
                                              : jv_api_stats_client("127.0.0.1", port, &view.a,
                                                                    figs.get(), urls.get(), &out);
                return std::make_pair(rc, out);
            },
            [](std::pair<jv_api_error_t, ptrarray_t *> &r, bool failed, long n) {
                array_ptr owned(r.second);
                if (r.first == JV_API_SUCCESS) {
                    ASSERT_NE(r.second, nullptr) << n;
                    ASSERT_EQ(ptrarray_size(r.second), 6u) << n;
                    for (size_t i = 0; i < 6; ++i)
                        EXPECT_EQ(figures(static_cast<strtab_t *>(ptrarray_get(r.second, i)),
                                          {"name", "bytes"}),
                                  "name=s" + std::to_string(i) +
                                      ";bytes=" + std::to_string(i * 10) + ";")
                            << n;
                } else {
                    EXPECT_TRUE(failed) << n;
                    EXPECT_TRUE(documented_failure(r.first)) << n << ": " << r.first;
                    EXPECT_EQ(r.second, nullptr) << n;
                }
            });
    }
}

TEST(ApplianceSweep, MultiHostShowKeepsOnlyWholeValues)
{
    Fake first(passed("<value>one</value>"));
    Fake second(passed("<value>two</value>"));
    AuthInfo a = auth();
    array_ptr hosts(ptrarray_new(delete_table));
    // Both peers are on the local machine; two different spellings of it give the result table two
    // keys.
    ptrarray_append(hosts.get(), host_item("127.0.0.1", first.peer.port(), &a));
    ptrarray_append(hosts.get(), host_item("localhost", second.peer.port(), &a));
    bool complete = false;
    alloc_failure_sweep(
        [&] {
            strtab_t *values = nullptr;
            const jv_api_error_t rc = jv_api_show_multi(hosts.get(), "web.title", &values, 3);
            return std::make_pair(rc, values);
        },
        [&](std::pair<jv_api_error_t, strtab_t *> &r, bool failed, long n) {
            table_ptr owned(r.second);
            // Here JV_API_ERROR is the one failure allowed, which is narrower than
            // documented_failure.
            if (r.first != JV_API_SUCCESS) {
                EXPECT_TRUE(failed) << n;
                EXPECT_EQ(r.first, JV_API_ERROR) << n;
                return;
            }
            ASSERT_NE(r.second, nullptr) << n;
            // A host may be missing after a failure, but a value is never cut.
            const char *one = strtab_get(r.second, "127.0.0.1");
            const char *two = strtab_get(r.second, "localhost");
            if (one) {
                EXPECT_STREQ(one, "one") << n;
            }
            if (two) {
                EXPECT_STREQ(two, "two") << n;
            }
            // Set in an undisturbed run, where both hosts must have answered. Without the final
            // expectation, runs that returned no values at all would satisfy the checks.
            if (!failed)
                complete = one && two;
        });
    EXPECT_TRUE(complete);
}

}  // namespace
