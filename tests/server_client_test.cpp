// A request document built by the client is accepted by the server, and the
// reply it gets reduces on the client side to the results the server wrote.
#include <gtest/gtest.h>

#include <string>

#include "client/client_internal.h"
#include "quilan/client.h"
#include "quilan/reply.h"
#include "server_test_util.h"

namespace {

using namespace qn_test;

void greet(vorn_t *ctx, qn_elem_t *in, qn_elem_t *out)
{
    std::string text = std::string("hello ") + qn_child_get_string(in, "who") + " from " +
                       (ctx->app_name ? ctx->app_name : "?");
    qn_child_add_string(out, "greeting", text.c_str());
}

vorn_apielement_t greet_schema[] = {{"who", "string", VORN_F_NONEMPTY, V_PLAIN},
                                    {"greeting", "string", VORN_F_OUTPUT, V_PLAIN},
                                    {nullptr, nullptr, 0, V_PLAIN}};

class ClientRoundTrip : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = vorn_server_new(kNs, kDtd, allow_all, nullptr, 1, 21);
        greet_api = {kNs, "greet", greet, nullptr, VORN_morbel, 0, greet_schema};
        ASSERT_TRUE(vorn_add_handler(server, &greet_api, nullptr));
        handle = qn_server_open("127.0.0.1", 1, 21);
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(qn_server_set_caller_app_name(handle, "tester"));
    }
    void TearDown() override
    {
        qn_server_close(handle);
        vorn_server_free(server);
    }

    // Sends `request` through the client's document builder and the server;
    // returns the reply text and the client-side result tree.
    std::string round_trip(qn_elem_t *request, qn_elem_t **result)
    {
        qn_request_t req;
        EXPECT_EQ(qn_request_build(handle, request, QN_REQUEST_HTTP, &req), 0);
        std::string reply = execute(server, req.doc ? req.doc : "");
        qn_request_finish(&req);

        xml_ctx *ctx = xml_create();
        EXPECT_EQ(xml_parse_string(reply.c_str(), ctx), 1);
        EXPECT_EQ(ctx->parse_error, nullptr);
        *result = qn_vorn_get_result(ctx->elemStack);
        xml_release(ctx);
        return reply;
    }

    // The compact text of e.
    static std::string text(const qn_elem_t *e)
    {
        char *t = qn_elem_encode(e, -1, "");
        std::string s = t ? t : "";
        qn_free(t);
        return s;
    }

    vorn_server_t *server = nullptr;
    vorn_apilist_t greet_api{};
    qn_server_t *handle = nullptr;
};

TEST_F(ClientRoundTrip, SingleCallReducesToItsResults)
{
    qn_elem_t *call = qn_elem_new("greet");
    qn_child_add_string(call, "who", "world");
    qn_elem_t *result = nullptr;
    std::string reply = round_trip(call, &result);
    const std::string results =
        "<results status=\"passed\"><greeting>hello world from tester</greeting></results>";
    EXPECT_EQ(reply, reply_doc(results, kDtd, 1, 21));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(text(result), results);
    qn_elem_free(result);
    qn_elem_free(call);
}

TEST_F(ClientRoundTrip, MultiCallRootAndFailureCarryOver)
{
    qn_elem_t *root = qn_elem_new("quilan");
    qn_child_add_string(qn_child_add(root, qn_elem_new("greet")), "who", "a");
    qn_child_add(root, qn_elem_new("greet"));  // lacks its required input
    qn_elem_t *result = nullptr;
    std::string reply = round_trip(root, &result);
    const std::string results =
        "<results status=\"passed\"><greeting>hello a from tester</greeting></results>"
        "<results status=\"failed\" errno=\"13006\" "
        "reason=\"Missing required input(s) - who\"/>";
    EXPECT_EQ(reply, reply_doc(results, kDtd, 1, 21));
    ASSERT_NE(result, nullptr);
    // Two results: the client hands back the reply root with both.
    EXPECT_EQ(qn_elem_get_name(result), std::string("quilan"));
    std::string children;
    for (qn_elem_t *c = result->children; c; c = c->next)
        children += text(c);
    EXPECT_EQ(children, results);
    qn_elem_free(result);
    qn_elem_free(root);
}

}  // namespace
