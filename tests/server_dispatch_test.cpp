// Request dispatch: whole reply documents for the request-level and
// call-level outcomes, versions, capability refusals, logging, the debug
// print, the SCHEMA_VALIDATOR switch and the UTF-8 modes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "quilan/reply.h"
#include "quilan/xmlreader.h"
#include "server_test_util.h"

namespace {

using namespace qn_test;

// Sends request texts to a server made anew for each test and compares the reply byte for byte
// with an expected document. Small handlers registered from one table bring about the outcomes:
// copied input, a failure, invalid bytes, an output outside the schema. Handlers, capability
// checker and tests share the call counter, the log lines and the gate, and through these a test
// sees whether a handler ran and what the checker was asked. SetUp puts this state back to its
// start before the server is made, because the globals outlive a test.
std::atomic<int> g_count_calls{0};

void echo(vorn_t *, qn_elem_t *in, qn_elem_t *out)
{
    const char *a = qn_child_get_string(in, "a");
    if (a)
        qn_child_add_string(out, "b", a);
}

// Leaves the output empty, so a passed call is a bare results element and the counter is the
// evidence that the handler ran.
void count(vorn_t *, qn_elem_t *, qn_elem_t *) { ++g_count_calls; }

void refuse_in_handler(vorn_t *, qn_elem_t *, qn_elem_t *out)
{
    qn_results_set_failed(out, 42, "handler said <no>");
}

void context_info(vorn_t *ctx, qn_elem_t *, qn_elem_t *out)
{
    qn_child_add_string(out, "user", ctx->username);
    qn_child_add_string(out, "remote", ctx->remote_address ? ctx->remote_address : "-");
    qn_child_add_string(out, "app", ctx->app_name ? ctx->app_name : "-");
    qn_child_add_string(out, "intent", ctx->api_intent ? ctx->api_intent : "-");
    qn_child_add_string(out, "data", static_cast<const char *>(ctx->data));
}

// Writes C3 28 (a lead byte without its continuation) into an output.
void bad_utf8(vorn_t *, qn_elem_t *, qn_elem_t *out)
{
    qn_child_add_string(out, "b", "abcdef\xC3(xyz");
}

// An output that the schema does not know.
void extra_output(vorn_t *, qn_elem_t *, qn_elem_t *out) { qn_child_add_string(out, "z", "1"); }

vorn_apielement_t echo_schema[] = {{"a", "string", VORN_F_OPTIONAL, V_PLAIN},
                                   {"b", "string", VORN_F_OUTPUT | VORN_F_OPTIONAL, V_PLAIN},
                                   {nullptr, nullptr, 0, V_PLAIN}};
vorn_apielement_t none_schema[] = {{nullptr, nullptr, 0, V_PLAIN}};
vorn_apielement_t num_schema[] = {{"n", "integer", VORN_F_INTEGER | VORN_F_VALIDATE, V_PLAIN},
                                  {nullptr, nullptr, 0, V_PLAIN}};

char g_reg_data[] = "registration-data";

vorn_apilist_t apis[] = {{kNs, "echo", echo, "none", VORN_morbel, 0, echo_schema},
                         {kNs, "count", count, "none", VORN_morbel, 0, none_schema},
                         {kNs, "refuse", refuse_in_handler, "none", VORN_morbel, 0, none_schema},
                         {kNs, "info", context_info, "none", VORN_morbel, 0, none_schema},
                         {kNs, "bad-utf8", bad_utf8, "none", VORN_morbel, 0, echo_schema},
                         {kNs, "extra", extra_output, "none", VORN_morbel, 0, echo_schema},
                         {kNs, "num", echo, "none", VORN_morbel, 0, num_schema},
                         {nullptr, nullptr, nullptr, nullptr, VORN_morbel, 0, nullptr}};

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("SCHEMA_VALIDATOR");
        qn_xml_debug = 0;
        g_count_calls = 0;
        log_reset();
        server = vorn_server_new(kNs, kDtd, gate_checker, &gate, 1, 0);
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(vorn_add_handler_array(server, apis, g_reg_data));
    }
    void TearDown() override
    {
        vorn_server_free(server);
        unsetenv("SCHEMA_VALIDATOR");
    }
    std::string run(const std::string &calls, const std::string &attrs = "version='1.0'")
    {
        return execute(server, request(calls, attrs));
    }
    Gate gate;
    vorn_server_t *server = nullptr;
};

TEST_F(Dispatch, RequestWithoutCallsIsHeadAndEndTag)
{
    EXPECT_EQ(run(""), reply_doc(""));
    EXPECT_EQ(execute(server, "<quilan/>"), reply_doc(""));
}

TEST_F(Dispatch, PassedCallCarriesHandlerOutput)
{
    EXPECT_EQ(run("<echo><a>x &amp; y</a></echo>"),
              reply_doc("<results status=\"passed\"><b>x &amp; y</b></results>"));
    EXPECT_EQ(gate.last_api, "echo");
    EXPECT_EQ(gate.last_user, "alice");
}

TEST_F(Dispatch, LongRepliesKeepEveryByteAsTheyGrow)
{
    // Many results and one content larger than the reply's first room.
    std::string calls, results;
    for (int i = 0; i < 40; ++i) {
        std::string v = "value " + std::to_string(i) + " &amp; " + std::string(size_t(i) * 3, 'v');
        calls += "<echo><a>" + v + "</a></echo>";
        results += "<results status=\"passed\"><b>" + v + "</b></results>";
    }
    const std::string big(5000, 'x');
    calls += "<echo><a>" + big + "</a></echo>";
    results += "<results status=\"passed\"><b>" + big + "</b></results>";
    EXPECT_EQ(run(calls), reply_doc(results));
}

TEST_F(Dispatch, UnknownApiStopsTheRequest)
{
    std::string reply = run("<echo><a>1</a></echo><nosuch/><count/>");
    EXPECT_EQ(reply, reply_doc("<results status=\"passed\"><b>1</b></results>"
                               "<results status=\"failed\" reason=\"Unable to find API: nosuch\" "
                               "errno=\"13001\"/>"));
    EXPECT_EQ(g_count_calls, 0);
}

TEST_F(Dispatch, HandlerFailureDoesNotStopLaterCalls)
{
    std::string reply = run("<count/><refuse/><count/>");
    EXPECT_EQ(reply, reply_doc("<results status=\"passed\"/>"
                               "<results status=\"failed\" errno=\"42\" "
                               "reason=\"handler said &lt;no&gt;\"/>"
                               "<results status=\"passed\"/>"));
    EXPECT_EQ(g_count_calls, 2);
}

TEST_F(Dispatch, MalformedRequestGetsTheReaderMessage)
{
    const std::string bad = "<quilan version='1.0'><echo></quilan>";
    // The reason is whatever the XML reader reports for the same text.
    qn_xml_string_context_t *in = qn_xml_string_context_new(bad.c_str());
    qn_xml_ctx_t *rd = qn_xml_create();
    qn_xml_read_and_parse(rd, -1, qn_xml_string_reader, in);
    ASSERT_NE(rd->parse_error, nullptr);
    char *escaped = enc_xml_escape(rd->parse_error);
    std::string expected = reply_doc(std::string("<results status=\"failed\" reason=\"") + escaped +
                                     "\" errno=\"13001\"/>");
    free(escaped);
    qn_xml_release(rd);
    qn_xml_string_context_free(in);

    EXPECT_EQ(execute(server, bad), expected);
    EXPECT_EQ(g_count_calls, 0);
}

TEST_F(Dispatch, RequestLevelFailures)
{
    const struct {
        std::string xml;
        std::string result;
    } cases[] = {
        {"", "<results status=\"failed\" reason=\"No elements in API request\" errno=\"13001\"/>"},
        {"<Quilan version='1.0'><count/></Quilan>",
         "<results status=\"failed\" reason=\"No quilan element in API request\" "
         "errno=\"13001\"/>"},
        {request("<count/>", "version='1'"),
         "<results status=\"failed\" reason=\"invalid version format\" errno=\"13010\"/>"},
        {request("<count/>", "version='x.y'"),
         "<results status=\"failed\" reason=\"invalid version format\" errno=\"13010\"/>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.xml);
        EXPECT_EQ(execute(server, c.xml), reply_doc(c.result));
    }
    EXPECT_EQ(g_count_calls, 0);
}

TEST_F(Dispatch, VersionsUpToTheServersAreServed)
{
    vorn_server_t *s = vorn_server_new(kNs, kDtd, allow_all, nullptr, 1, 20);
    ASSERT_TRUE(vorn_add_handler(s, &apis[1], nullptr));
    const std::string passed = "<results status=\"passed\"/>";
    const struct {
        const char *attrs;
        std::string result;
    } cases[] = {
        {"", passed},
        {"version='1.3'", passed},
        {"version='1.20'", passed},
        {"version='0.99'", passed},
        {"version=' +1. 2'", passed},
        {"version='1.2.3'", passed},
        {"version='1.21'",
         "<results status=\"failed\" reason=\"Version 1.21 was requested, but only 1.20 is "
         "supported.\" errno=\"13010\"/>"},
        {"version='2.0'",
         "<results status=\"failed\" reason=\"Version 2.0 was requested, but only 1.20 is "
         "supported.\" errno=\"13010\"/>"},
        {"version='1.-'", "<results status=\"failed\" reason=\"invalid version format\" "
                          "errno=\"13010\"/>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attrs);
        EXPECT_EQ(execute(s, request("<count/>", c.attrs)), reply_doc(c.result, kDtd, 1, 20));
    }
    EXPECT_EQ(g_count_calls, 6);
    vorn_server_free(s);
}

TEST_F(Dispatch, CapabilityRefusalUsesCheckersNumberAndText)
{
    gate.refuse = 13002;
    gate.reason = "bob may not call \"count\"";
    EXPECT_EQ(execute(server, request("<count/><echo/>"), "bob"),
              reply_doc("<results status=\"failed\" reason=\"bob may not call &quot;count&quot;\" "
                        "errno=\"13002\"/>"));
    EXPECT_EQ(gate.last_user, "bob");
    EXPECT_EQ(g_count_calls, 0);

    // A number beyond the int range is written as the unsigned value it is.
    gate.refuse = 4000000000u;
    gate.reason = "no";
    EXPECT_EQ(run("<count/>"),
              reply_doc("<results status=\"failed\" reason=\"no\" errno=\"4000000000\"/>"));
}

TEST_F(Dispatch, InputValidationFailureStopsBeforeTheHandler)
{
    EXPECT_EQ(run("<num><n>12x</n></num><count/>"),
              reply_doc("<results status=\"failed\" errno=\"13006\" "
                        "reason=\"Invalid integer value for input - n\"/>"));
    EXPECT_EQ(run("<echo><zz/></echo>"), reply_doc("<results status=\"failed\" errno=\"22\" "
                                                   "reason=\"Extra input(s) - zz\"/>"));
    EXPECT_EQ(run("<num/>"), reply_doc("<results status=\"failed\" errno=\"13006\" "
                                       "reason=\"Missing required input(s) - n\"/>"));
    EXPECT_EQ(g_count_calls, 0);
}

TEST_F(Dispatch, SchemaValidatorSwitchComesFromTheEnvironment)
{
    const std::string unchecked = reply_doc("<results status=\"passed\"><z>1</z></results>");
    const std::string checked =
        reply_doc("<results status=\"failed\" errno=\"22\" reason=\"Extra output(s) - z\"/>");

    setenv("SCHEMA_VALIDATOR", "On", 1);
    EXPECT_EQ(run("<extra/>"), unchecked);
    setenv("SCHEMA_VALIDATOR", "ON", 1);
    EXPECT_EQ(run("<extra/><count/>"), checked);
    EXPECT_EQ(g_count_calls, 0);
    unsetenv("SCHEMA_VALIDATOR");
    EXPECT_EQ(run("<extra/>"), checked);  // stays on for this server

    // A handler's own failure is not checked against the outputs.
    EXPECT_EQ(run("<refuse/>"), reply_doc("<results status=\"failed\" errno=\"42\" "
                                          "reason=\"handler said &lt;no&gt;\"/>"));

    setenv("SCHEMA_VALIDATOR", "on", 1);
    vorn_server_t *other = vorn_server_new(kNs, kDtd, allow_all, nullptr, 1, 0);
    ASSERT_TRUE(vorn_add_handler(other, &apis[5], nullptr));
    EXPECT_EQ(execute(other, request("<extra/>")), checked);
    vorn_server_free(other);
}

TEST_F(Dispatch, ContextCarriesCallerAndRequestAttributes)
{
    EXPECT_EQ(execute(server, request("<info/>", "version='1.0' app-name='tool' api-intent='look'"),
                      "carol", "10.0.0.9"),
              reply_doc("<results status=\"passed\"><user>carol</user><remote>10.0.0.9</remote>"
                        "<app>tool</app><intent>look</intent>"
                        "<data>registration-data</data></results>"));
    EXPECT_EQ(execute(server, request("<info/>"), "carol", nullptr),
              reply_doc("<results status=\"passed\"><user>carol</user><remote>-</remote>"
                        "<app>-</app><intent>-</intent>"
                        "<data>registration-data</data></results>"));
}

void override_dispatcher(vorn_t *ctx, qn_elem_t *, qn_elem_t *out)
{
    qn_child_add_string(out, "via", ctx->api->apiname);
}

TEST_F(Dispatch, CustomDispatcherReplacesHandlers)
{
    vorn_set_dispatcher(server, override_dispatcher);
    EXPECT_EQ(run("<count/>"), reply_doc("<results status=\"passed\"><via>count</via></results>"));
    EXPECT_EQ(g_count_calls, 0);
}

TEST_F(Dispatch, DtdUriOfLaterRepliesFollowsTheSetter)
{
    ASSERT_EQ(vorn_set_dtd_uri(server, "file:/other.dtd"), 0);
    EXPECT_EQ(run(""), reply_doc("", "file:/other.dtd"));
}

TEST_F(Dispatch, NullUserGivesNoReply)
{
    errno = 0;
    EXPECT_EQ(vorn_execute(server, nullptr, request("").c_str(), nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Dispatch, AllocationFailuresGiveShorterRepliesOnly)
{
    // Each allocation of a request in turn fails: the reply is missing or
    // shorter, never longer or garbled (and the sanitizer build sees leaks).
    const std::string xml = request("<echo><a>1</a></echo><refuse/>", "version='1.0' app-name='x'");
    const long before = mempool_alloc_count();
    const std::string full = execute(server, xml);
    const long used = mempool_alloc_count() - before;
    ASSERT_GT(used, 5);
    int replies = 0;
    for (long n = 1; n <= used; ++n) {
        mempool_fail_at(n);
        char *r = vorn_execute(server, "alice", xml.c_str(), nullptr);
        mempool_fail_at(0);
        if (!r)
            continue;
        ++replies;
        std::string reply = r;
        mempool_free(mempool_default(), r);
        EXPECT_LE(reply.size(), full.size()) << n;
    }
    EXPECT_GT(replies, 0);
}

TEST_F(Dispatch, DefaultFlagsLogRequestAndFailures)
{
    vorn_set_logger(server, record_logger);
    const std::string xml = request("<count/><refuse/><nosuch/>");
    execute(server, xml);
    ASSERT_EQ(g_log.lines.size(), 3u);
    EXPECT_EQ(g_log.lines[0].first, (uint32_t)VORN_LOG_REQUEST);
    EXPECT_EQ(g_log.lines[0].second, xml.substr(xml.find("<quilan")));
    EXPECT_EQ(g_log.lines[1],
              std::make_pair((uint32_t)VORN_LOG_FAILURE, std::string("handler said <no>")));
    EXPECT_EQ(g_log.lines[2], std::make_pair((uint32_t)VORN_LOG_FAILURE,
                                             std::string("Unable to find API: nosuch")));
}

TEST_F(Dispatch, ReplyLoggingShowsResultsSoFar)
{
    vorn_set_logger(server, record_logger);
    vorn_set_logger_flags(server, VORN_LOG_REPLY);
    execute(server, request("<echo><a>1</a></echo><count/>"));
    ASSERT_EQ(g_log.lines.size(), 2u);
    EXPECT_EQ(g_log.lines[0].second, "<results status=\"passed\"><b>1</b></results>");
    EXPECT_EQ(g_log.lines[1].second,
              "<results status=\"passed\"><b>1</b></results><results status=\"passed\"/>");

    log_reset();
    vorn_set_logger_flags(server, 0);
    execute(server, request("<refuse/>"));
    EXPECT_TRUE(g_log.lines.empty());
}

TEST_F(Dispatch, DebugSwitchPrintsInputAndApiNames)
{
    qn_xml_debug = 1;
    testing::internal::CaptureStdout();
    run("<count/>");
    std::string out = testing::internal::GetCapturedStdout();
    qn_xml_debug = 0;
    // The XML reader's own debug lines come first.
    const std::string mine =
        "vorn dispatcher input:\n<quilan version=\"1.0\">\n        <count/>\n</quilan>\n"
        "vorn dispatcher api: count\n";
    ASSERT_GE(out.size(), mine.size());
    EXPECT_EQ(out.substr(out.size() - mine.size()), mine);
}

TEST_F(Dispatch, Utf8Modes)
{
    const char *raw = "<results status=\"passed\"><b>abcdef\xC3(xyz</b></results>";
    const struct {
        vorn_utf8_mode_t mode;
        std::string results;
    } cases[] = {
        {V_UTF8_IGNORE_ERRORS, std::string(raw) + "<results status=\"passed\"/>"},
        {V_UTF8_SUBSTITUTE_ERRORS,
         "<results status=\"passed\"><b>abcdef\xEF\xBF\xBD(xyz</b></results>"
         "<results status=\"passed\"/>"},
        {V_UTF8_FAIL_ON_ERRORS,
         "<results status=\"failed\" reason=\"Internal Error\" errno=\"13114\"/>"},
    };
    const std::string dump =
        "Invalid UTF-8 sequence in bad-utf8: ... 0x64 0x65 0x66 >0xC3 0x28< 0x78 0x79 0x7A ...";
    vorn_set_logger(server, record_logger);
    vorn_set_logger_flags(server, VORN_LOG_FAILURE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        log_reset();
        g_count_calls = 0;
        vorn_set_utf8_mode(server, c.mode);
        EXPECT_EQ(run("<bad-utf8/><count/>"), reply_doc(c.results));
        EXPECT_EQ(g_count_calls, c.mode == V_UTF8_FAIL_ON_ERRORS ? 0 : 1);
        ASSERT_GE(g_log.lines.size(), 1u);
        EXPECT_EQ(g_log.lines[0], std::make_pair((uint32_t)VORN_LOG_FAILURE, dump));
    }
}

}  // namespace
