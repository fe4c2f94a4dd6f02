// The header-only C++ layer: ownership moves, builders, results and a call
// through a handle.
#include <gtest/gtest.h>

#include <utility>

#include "quilan/quilan.hpp"

namespace {

TEST(CppLayer, ElementsOwnAndMove)
{
    quilan::Elem req("volume-create");
    ASSERT_TRUE(req);
    EXPECT_TRUE(req.add("volume", "v<1>"));
    EXPECT_TRUE(req.add("size", int64_t{1} << 40));
    EXPECT_TRUE(req.add("thin", true));
    quilan::ElemRef opts = req.add_element("options");
    ASSERT_TRUE(opts);
    opts.add("mode", std::string("fast"));
    EXPECT_EQ(req.xml(-1), "<volume-create><volume>v&lt;1&gt;</volume><size>1099511627776</size>"
                           "<thin>true</thin><options><mode>fast</mode></options></volume-create>");
    EXPECT_EQ(req.child_int64("size"), int64_t{1} << 40);
    EXPECT_TRUE(req.child_bool("thin"));
    EXPECT_EQ(req.child("options").child_string("mode"), "fast");

    int n = 0;
    req.each_child([&](quilan::ElemRef c) { n += !c.name().empty(); });
    EXPECT_EQ(n, 4);

    quilan::Elem moved = std::move(req);
    EXPECT_FALSE(req);
    EXPECT_EQ(moved.name(), "volume-create");
    // Released into a parent, the child is the parent's to free.
    quilan::Elem parent("quilan");
    ASSERT_TRUE(qn_child_add(parent.get(), moved.release()));
    EXPECT_FALSE(moved);
    EXPECT_EQ(parent.child("volume-create").child_string("volume"), "v<1>");
}

TEST(CppLayer, ResultsReadBack)
{
    quilan::Elem ok = quilan::Elem::results("passed");
    EXPECT_TRUE(ok.passed());
    EXPECT_EQ(ok.reason(), "");
    quilan::Elem bad = quilan::Elem::results("failed", "no \"such\" volume", 13042);
    EXPECT_FALSE(bad.passed());
    EXPECT_EQ(bad.error_number(), 13042);
    EXPECT_EQ(bad.reason(), "no \"such\" volume");
}

// A handle to a port where nothing listens still gives a failed result.
TEST(CppLayer, ServerCallFailsCleanly)
{
    quilan::Library lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    quilan::Server s("127.0.0.1", 1, 0);
    ASSERT_TRUE(s);
    ASSERT_EQ(qn_server_set_transport(s.get(), QN_SERVER_TRANSPORT_HTTP, nullptr, 1), 1);
    ASSERT_EQ(qn_server_set_timeout(s.get(), 2), 1);
    quilan::Elem r = s.invoke("volume-list", "volume", "v1");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r.passed());
    EXPECT_NE(r.error_number(), 0);
    EXPECT_FALSE(r.reason().empty());
}

} // namespace
