// Server registry: creation defaults and failures, handler registration,
// lookup by name and namespace, call contexts, and concurrent calls while
// handlers come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "quilan/reply.h"
#include "server_test_util.h"

namespace {

using namespace qn_test;

// Exercises the server's table of APIs through registration, removal and the lookup that the
// dispatcher relies on. A lookup fills the call context with the API row and its registration
// data, and from these a test tells which of two registrations under one name won. Allocation
// failures are injected by number and switched off again right after the call under test. In the
// last test threads share one server and just tally their outcomes, which are checked after they
// have been joined.
vorn_apielement_t no_elements[] = {{nullptr, nullptr, 0, V_PLAIN}};

void noop(vorn_t *, qn_elem_t *, qn_elem_t *) {}

// Frees its server when the test's scope ends, also when a failed ASSERT returns early.
struct Server {
    Server() : s(vorn_server_new(kNs, kDtd, allow_all, nullptr, 1, 0)) {}
    ~Server() { vorn_server_free(s); }
    vorn_server_t *s;
};

TEST(Registry, NewServerDefaults)
{
    int host_data = 0;
    vorn_server_t *s = vorn_server_new(kNs, kDtd, allow_all, &host_data, 3, 7);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(vorn_get_logger_flags(s), 13u);
    EXPECT_EQ(vorn_get_validate_empty_flags(s), 0u);
    EXPECT_EQ(vorn_get_utf8_mode(s), V_UTF8_IGNORE_ERRORS);
    EXPECT_EQ(s->logger, nullptr);
    EXPECT_EQ(s->dispatcher, nullptr);
    EXPECT_FALSE(s->schema_validator);
    EXPECT_EQ(s->data, &host_data);
    EXPECT_STREQ(s->name_space, kNs);
    EXPECT_STREQ(s->dtd_uri, kDtd);
    EXPECT_EQ(s->major, 3);
    EXPECT_EQ(s->minor, 7);
    vorn_server_free(s);
}

TEST(Registry, SettersStoreAndGettersReturn)
{
    Server srv;
    vorn_set_logger_flags(srv.s, 0xffffffffu);
    vorn_set_validate_empty_flags(srv.s, VORN_ALLOW_EMPTY_BOOLEAN);
    vorn_set_utf8_mode(srv.s, V_UTF8_FAIL_ON_ERRORS);
    EXPECT_EQ(vorn_get_logger_flags(srv.s), 0xffffffffu);
    EXPECT_EQ(vorn_get_validate_empty_flags(srv.s), (uint32_t)VORN_ALLOW_EMPTY_BOOLEAN);
    EXPECT_EQ(vorn_get_utf8_mode(srv.s), V_UTF8_FAIL_ON_ERRORS);
}

TEST(Registry, CreationFailureAtEachStepLeavesNothing)
{
    // Every allocation of the creation in turn; each failure must give null,
    // ENOMEM and leave no block behind (the sanitizer build sees leaks).
    for (long n = 1; n <= 10; ++n) {
        mempool_fail_at(n);
        errno = 0;
        vorn_server_t *s = vorn_server_new(kNs, kDtd, allow_all, nullptr, 1, 0);
        mempool_fail_at(0);
        if (s) {
            vorn_server_free(s);
            EXPECT_GT(n, 3) << "creation takes at least four allocations";
            return;
        }
        EXPECT_EQ(errno, ENOMEM) << n;
    }
    FAIL() << "creation never succeeded";
}

TEST(Registry, DtdUriKeepsOldValueWhenCopyFails)
{
    Server srv;
    mempool_fail_at(1);
    errno = 0;
    EXPECT_EQ(vorn_set_dtd_uri(srv.s, "file:/new.dtd"), -1);
    mempool_fail_at(0);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_STREQ(srv.s->dtd_uri, kDtd);
}

TEST(Registry, ArrayAddKeepsEarlierRegistrationAndReportsFailure)
{
    Server srv;
    vorn_apilist_t first_b = {kNs, "b", noop, nullptr, VORN_morbel, 0, no_elements};
    ASSERT_TRUE(vorn_add_handler(srv.s, &first_b, (void *)"old"));
    vorn_apilist_t apis[] = {{kNs, "a", noop, nullptr, VORN_morbel, 0, no_elements},
                             {kNs, "b", noop, nullptr, VORN_network, 0, no_elements},
                             {kNs, "c", noop, nullptr, VORN_morbel, 0, no_elements},
                             {nullptr, nullptr, nullptr, nullptr, VORN_morbel, 0, nullptr}};
    EXPECT_FALSE(vorn_add_handler_array(srv.s, apis, (void *)"new"));

    Call call(srv.s, nullptr);
    ASSERT_TRUE(qn_vorn_find_api(call.ctx, "b"));
    EXPECT_EQ(call.ctx->api, &first_b);
    EXPECT_STREQ(static_cast<const char *>(call.ctx->data), "old");
    for (const char *name : {"a", "c"}) {
        ASSERT_TRUE(qn_vorn_find_api(call.ctx, name)) << name;
        EXPECT_STREQ(call.ctx->api->apiname, name);
        EXPECT_STREQ(static_cast<const char *>(call.ctx->data), "new");
    }

    // Removing the array: "b" goes too (it names the same API), so all three
    // were there; a second removal finds none of them.
    EXPECT_TRUE(vorn_remove_handler_array(srv.s, apis));
    EXPECT_FALSE(vorn_remove_handler_array(srv.s, apis));
    EXPECT_FALSE(qn_vorn_find_api(call.ctx, "a"));
}

TEST(Registry, RemoveTwiceAndReAdd)
{
    Server srv;
    vorn_apilist_t api = {kNs, "x", noop, nullptr, VORN_morbel, 0, no_elements};
    ASSERT_TRUE(vorn_add_handler(srv.s, &api, nullptr));
    EXPECT_TRUE(vorn_remove_handler(srv.s, "x"));
    EXPECT_FALSE(vorn_remove_handler(srv.s, "x"));
    EXPECT_TRUE(vorn_add_handler(srv.s, &api, nullptr));
}

TEST(Registry, LookupNeedsExactNameAndNamespace)
{
    Server srv;
    vorn_apilist_t upper_ns = {
        "HTTP://EXAMPLE.TEST/NS", "shout", noop, nullptr, VORN_morbel, 0, no_elements};
    vorn_apilist_t good = {kNs, "Get", noop, nullptr, VORN_morbel, 0, no_elements};
    ASSERT_TRUE(vorn_add_handler(srv.s, &upper_ns, nullptr));
    ASSERT_TRUE(vorn_add_handler(srv.s, &good, nullptr));
    Call call(srv.s, nullptr);
    EXPECT_FALSE(qn_vorn_find_api(call.ctx, "shout"));
    EXPECT_EQ(call.ctx->api, nullptr);
    EXPECT_FALSE(qn_vorn_find_api(call.ctx, "get"));
    EXPECT_TRUE(qn_vorn_find_api(call.ctx, "Get"));

    // Through the dispatcher the namespace mismatch reads as an unknown API.
    EXPECT_EQ(execute(srv.s, request("<shout/>")),
              reply_doc("<results status=\"failed\" reason=\"Unable to find API: shout\" "
                        "errno=\"13001\"/>"));
}

TEST(Registry, UnknownApiTextIsCutAt127Characters)
{
    Server srv;
    std::string e_acute;  // 100 two-byte characters: the 127-byte cut falls inside one
    for (int i = 0; i < 100; ++i)
        e_acute += "\xC3\xA9";
    const struct {
        std::string name;
        size_t kept;  // bytes of the message that remain
    } cases[] = {
        {std::string(200, 'n'), 127},
        {e_acute, 126},  // the split character goes, the reply stays UTF-8
    };
    for (const auto &c : cases) {
        std::string text = ("Unable to find API: " + c.name).substr(0, c.kept);
        EXPECT_EQ(
            execute(srv.s, request("<" + c.name + "/>")),
            reply_doc("<results status=\"failed\" reason=\"" + text + "\" errno=\"13001\"/>"));
    }
}

TEST(Registry, TypedefTestRecognisesNothing)
{
    for (const char *t : {"integer", "string", "volume-info", "volume-info[]", ""})
        EXPECT_EQ(vorn_is_typedef_type(t), 0) << t;
    EXPECT_EQ(vorn_types, nullptr);
    EXPECT_EQ(parent_vorn_types, nullptr);
}

TEST(Registry, ApiContextNewAndFree)
{
    Server srv;
    errno = 0;
    EXPECT_EQ(qn_apicontext_new(nullptr, "u"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_apicontext_new(srv.s, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);

    for (long n = 1; n <= 2; ++n) {
        mempool_fail_at(n);
        errno = 0;
        EXPECT_EQ(qn_apicontext_new(srv.s, "u"), nullptr) << n;
        mempool_fail_at(0);
        EXPECT_EQ(errno, ENOMEM) << n;
    }

    std::string user = "dave";
    vorn_t *ctx = qn_apicontext_new(srv.s, user.c_str());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->server, srv.s);
    EXPECT_STREQ(ctx->username, "dave");
    EXPECT_NE(ctx->username, user.c_str());
    EXPECT_EQ(ctx->api, nullptr);
    EXPECT_EQ(ctx->buff.text, nullptr);
    ctx->app_name = mempool_strdup(mempool_default(), "app");
    ctx->api_intent = mempool_strdup(mempool_default(), "intent");
    qn_apicontext_free(ctx);  // releases the copies (leak-checked under ASan)
    qn_apicontext_free(nullptr);
}

// Requests run on several threads while another thread keeps adding and
// removing one of the APIs: every reply is either that API's passed result
// or its "Unable to find API" failure, and the steady API always passes.
std::atomic<int> g_in_flip{0};

void steady(vorn_t *, qn_elem_t *in, qn_elem_t *out)
{
    qn_child_add_string(out, "echo", qn_child_get_string(in, "v"));
}

void flip(vorn_t *ctx, qn_elem_t *, qn_elem_t *out)
{
    ++g_in_flip;
    qn_child_add_string(out, "who", ctx->username);
    --g_in_flip;
}

vorn_apielement_t steady_schema[] = {{"v", "string", 0, V_PLAIN},
                                     {"echo", "string", VORN_F_OUTPUT, V_PLAIN},
                                     {nullptr, nullptr, 0, V_PLAIN}};
vorn_apielement_t flip_schema[] = {{"who", "string", VORN_F_OUTPUT, V_PLAIN},
                                   {nullptr, nullptr, 0, V_PLAIN}};

TEST(Registry, ConcurrentCallsWhileHandlersChange)
{
    xml_global_init();  // as the host's start-up does, before calls run on threads
    Server srv;
    vorn_apilist_t steady_api = {kNs, "steady", steady, nullptr, VORN_morbel, 0, steady_schema};
    vorn_apilist_t flip_api = {kNs, "flip", flip, nullptr, VORN_morbel, 0, flip_schema};
    ASSERT_TRUE(vorn_add_handler(srv.s, &steady_api, nullptr));

    constexpr int kThreads = 6, kRounds = 300;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, found{0}, missing{0};
    std::thread churn([&] {
        while (!stop) {
            vorn_add_handler(srv.s, &flip_api, nullptr);
            std::this_thread::yield();
            vorn_remove_handler(srv.s, "flip");
        }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            const std::string user = "user" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                const std::string v = std::to_string(t * kRounds + i);
                std::string reply = execute(
                    srv.s, request("<steady><v>" + v + "</v></steady><flip/>"), user.c_str());
                const std::string first =
                    "<results status=\"passed\"><echo>" + v + "</echo></results>";
                if (reply == reply_doc(first + "<results status=\"passed\"><who>" + user +
                                       "</who></results>"))
                    ++found;
                else if (reply == reply_doc(first + "<results status=\"failed\" reason=\"Unable "
                                                    "to find API: flip\" errno=\"13001\"/>"))
                    ++missing;
                else
                    ++bad;
            }
        });
    }
    for (auto &c : callers)
        c.join();
    stop = true;
    churn.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(found + missing, kThreads * kRounds);
    EXPECT_EQ(g_in_flip, 0);
}

}  // namespace
