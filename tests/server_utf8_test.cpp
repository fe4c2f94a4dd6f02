// UTF-8 policy: which byte sequences pass, the hex-dump log line, and the
// repair of texts and element trees.
#include <gtest/gtest.h>

#include <string>

#include "server_test_util.h"

namespace {

using namespace qn_test;

vorn_apielement_t no_elements[] = {{nullptr, nullptr, 0, V_PLAIN}};
// At file scope because the fixture's context keeps a pointer to it through the whole test. Its
// name is what appears in the expected log lines.
vorn_apilist_t api = {kNs, "probe", nullptr, nullptr, VORN_morbel, 0, no_elements};

class Utf8 : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_reset();
        server = vorn_server_new(kNs, kDtd, allow_all, nullptr, 1, 0);
        vorn_set_logger(server, record_logger);
        call = new Call(server, &api);
    }
    void TearDown() override
    {
        delete call;
        vorn_server_free(server);
    }
    vorn_server_t *server = nullptr;
    Call *call = nullptr;
};

// The repair may put another buffer in place of the text, and the test frees whichever one it ends
// up with through the default pool, so the input has to come from there too.
char *pool_copy(const std::string &s) { return mempool_strdup(mempool_default(), s.c_str()); }

TEST_F(Utf8, CheckAndLogLine)
{
    const struct {
        const char *text;
        bool valid;
        const char *dump;  // after "Invalid UTF-8 sequence in probe:"
    } cases[] = {
        {"plain ascii", true, nullptr},
        {"caf\xC3\xA9", true, nullptr},
        {"\xC0\x80", true, nullptr},          // overlong, accepted
        {"\xED\xA0\x80", true, nullptr},      // surrogate, accepted
        {"\xF4\x90\x80\x80", true, nullptr},  // above U+10FFFF, accepted
        {"abcdef\xC3(xyz", false, " ... 0x64 0x65 0x66 >0xC3 0x28< 0x78 0x79 0x7A ..."},
        {"\xF5\x80\x80\x80", false, " >0xF5< 0x80 0x80 0x80 ..."},
        {"ab\xFF", false, " 0x61 0x62 >0xFF< 0x00"},
        {"x\x80y", false, " 0x78 >0x80< 0x79 0x00"},
        {"abcd\xE2\x82", false, " ... 0x62 0x63 0x64 >0xE2 0x82 0x00<"},
        {"0123456\xF0\x9F\x98Zabcdef", false,
         " ... 0x34 0x35 0x36 >0xF0 0x9F 0x98 0x5A< 0x61 0x62 0x63 ..."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        log_reset();
        EXPECT_EQ(qn_valid_utf8(call->ctx, c.text), c.valid ? 1 : 0);
        if (c.valid) {
            EXPECT_TRUE(g_log.lines.empty());
        } else {
            ASSERT_EQ(g_log.lines.size(), 1u);
            EXPECT_EQ(g_log.lines[0].first, (uint32_t)VORN_LOG_FAILURE);
            EXPECT_EQ(g_log.lines[0].second,
                      std::string("Invalid UTF-8 sequence in probe:") + c.dump);
        }
    }
    EXPECT_TRUE(qn_valid_utf8(call->ctx, nullptr));
    EXPECT_FALSE(qn_valid_utf8(nullptr, "\xFF"));  // no context: checked, not logged
}

TEST_F(Utf8, LogLineNeedsTheFailureFlagAndALogger)
{
    vorn_set_logger_flags(server, VORN_LOG_REQUEST | VORN_LOG_REPLY);
    EXPECT_FALSE(qn_valid_utf8(call->ctx, "\xFF"));
    vorn_set_logger_flags(server, 13);
    vorn_set_logger(server, nullptr);
    EXPECT_FALSE(qn_valid_utf8(call->ctx, "\xFF"));
    EXPECT_TRUE(g_log.lines.empty());
}

TEST_F(Utf8, TextRepair)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"A\x80"
         "B",
         "A\xEF\xBF\xBD"
         "B"},
        {"\xE2(\xA1", "\xEF\xBF\xBD(\xEF\xBF\xBD"},
        {"abc\xE2\x82", "abc\xEF\xBF\xBD"},
        {"\xF5\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC3\xA9\xC3", "\xC3\xA9\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char *text = pool_copy(c.in);
        EXPECT_TRUE(qn_substitute_utf8(&text));
        EXPECT_EQ(std::string(text), c.out);
        EXPECT_TRUE(qn_valid_utf8(nullptr, text));
        mempool_free(mempool_default(), text);
    }
    char *none = nullptr;
    EXPECT_TRUE(qn_substitute_utf8(&none));
    EXPECT_EQ(none, nullptr);
}

TEST_F(Utf8, TreeCheckStopsAtFirstInvalidText)
{
    qn_elem_t *root = qn_elem_new("results");
    qn_attr_set(root, "status", "passed");
    qn_elem_t *a = qn_child_add_string(root, "a", "fine");
    EXPECT_TRUE(qn_elem_valid_utf8(call->ctx, root));
    qn_attr_set(a, "k", "v\xFF");
    qn_child_add_string(root, "b", "\x80");
    EXPECT_FALSE(qn_elem_valid_utf8(call->ctx, root));
    ASSERT_EQ(g_log.lines.size(), 1u);  // only the attribute value of a
    EXPECT_EQ(g_log.lines[0].second, "Invalid UTF-8 sequence in probe: 0x76 >0xFF< 0x00");
    qn_elem_free(root);
    EXPECT_TRUE(qn_elem_valid_utf8(call->ctx, nullptr));
}

TEST_F(Utf8, TreeRepair)
{
    qn_elem_t *root = qn_elem_new_const_name("r\xFF");  // borrowed name gets replaced
    qn_elem_set_content(root, "c\xC3");
    qn_attr_set(root, "ok", "v\x80");
    qn_attr_set(root, "n\x80m", "kept");
    qn_attr_set(root, "last", "fine");
    qn_elem_t *child = qn_child_add_string(root, "k\xE2", "\xF8x");
    qn_elem_t *grand = qn_child_add_string(child, "g", "\xC3\xA9");

    EXPECT_TRUE(qn_elem_substitute_utf8(root));
    const std::string R = "\xEF\xBF\xBD";
    EXPECT_EQ(std::string(qn_elem_get_name(root)), "r" + R);
    EXPECT_FALSE(root->name_is_const);
    EXPECT_EQ(std::string(qn_elem_get_content(root)), "c" + R);
    EXPECT_EQ(std::string(qn_attr_get(root, "ok")), "v" + R);
    EXPECT_EQ(qn_attr_get(root, "n\x80m"), nullptr);
    EXPECT_STREQ(qn_attr_get(root, ("n" + R + "m").c_str()), "kept");
    EXPECT_STREQ(qn_attr_get(root, "last"), "fine");
    EXPECT_EQ(strtab_size(root->attr), 3u);
    EXPECT_EQ(std::string(qn_elem_get_name(child)), "k" + R);
    EXPECT_EQ(std::string(qn_elem_get_content(child)), R + "x");
    EXPECT_STREQ(qn_elem_get_content(grand), "\xC3\xA9");
    EXPECT_TRUE(qn_elem_valid_utf8(nullptr, root));
    qn_elem_free(root);
    EXPECT_TRUE(qn_elem_substitute_utf8(nullptr));
}

TEST_F(Utf8, TreeRepairReportsFailedCopy)
{
    qn_elem_t *e = qn_elem_new("e");
    qn_elem_set_content(e, "bad\xFF");
    mempool_fail_at(1);
    EXPECT_FALSE(qn_elem_substitute_utf8(e));
    mempool_fail_at(0);
    EXPECT_STREQ(qn_elem_get_content(e), "bad\xFF");  // unchanged, not lost
    qn_elem_free(e);

    // Renaming an attribute: whichever allocation fails, the attribute is
    // still there under one of its names.
    for (long n = 1;; ++n) {
        ASSERT_LT(n, 20);
        qn_elem_t *a = qn_elem_new("a");
        qn_attr_set(a, "n\x80m", "v");
        mempool_fail_at(n);
        bool_t ok = qn_elem_substitute_utf8(a);
        mempool_fail_at(0);
        const char *renamed = qn_attr_get(a, "n\xEF\xBF\xBDm");
        const char *old = qn_attr_get(a, "n\x80m");
        if (ok) {
            EXPECT_STREQ(renamed, "v");
            EXPECT_EQ(old, nullptr);
        } else {
            EXPECT_STREQ(old, "v") << n;
        }
        qn_elem_free(a);
        if (ok)
            break;
    }
}

}  // namespace
