// The header-only C++ layer: ownership moves, typed builders, requests on
// the wire, the handle's settings, results and the shared library owner.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quilan/quilan.hpp"
#include "support/certs.h"
#include "support/peer.h"
#include "support/replies.h"

namespace {

using qn_test::Conn;
using qn_test::Peer;
using qn_test::PeerOptions;

// An element is built, read back, moved and finally handed to a C call, checking after each
// transfer that the former owner tests false.
TEST(CppLayer, ElementsOwnAndMove)
{
    quilan::Elem req("volume-create");
    ASSERT_TRUE(req);
    EXPECT_TRUE(req.add("volume", "v<1>"));
    // The shift is done in 64 bits: 2^40 = 1099511627776 does not fit an int.
    EXPECT_TRUE(req.add("size", int64_t{1} << 40));
    EXPECT_TRUE(req.add("thin", true));
    // add_element gives a reference into req's tree, not an owner; what is added through it shows
    // up in req's own XML.
    quilan::ElemRef opts = req.add_element("options");
    ASSERT_TRUE(opts);
    opts.add("mode", std::string("fast"));
    // Children appear in the order they were added, and the text is escaped only on output:
    // child_string further down gives "v<1>" again.
    EXPECT_EQ(req.xml(-1), "<volume-create><volume>v&lt;1&gt;</volume><size>1099511627776</size>"
                           "<thin>true</thin><options><mode>fast</mode></options></volume-create>");
    EXPECT_EQ(req.child_int64("size"), int64_t{1} << 40);
    EXPECT_TRUE(req.child_bool("thin"));
    EXPECT_EQ(req.child("options").child_string("mode"), "fast");

    int n = 0;
    req.each_child([&](quilan::ElemRef c) { n += !c.name().empty(); });
    // Direct children only: volume, size, thin and options. The mode element inside options is not
    // visited.
    EXPECT_EQ(n, 4);

    quilan::Elem moved = std::move(req);
    EXPECT_FALSE(req);
    EXPECT_EQ(moved.name(), "volume-create");
    // Released into a parent, the child is the parent's to free.
    quilan::Elem parent("quilan");
    // release() empties moved, so its destructor does not free a node that the parent now owns.
    ASSERT_TRUE(qn_child_add(parent.get(), moved.release()));
    EXPECT_FALSE(moved);
    EXPECT_EQ(parent.child("volume-create").child_string("volume"), "v<1>");
}

// Every accepted value type becomes the child's text; the overloads that
// were ambiguous (long long, double) and the unterminated view included.
TEST(CppLayer, EveryValueTypeBecomesItsText)
{
    char mutable_text[] = "mut";
    // The view is "bcd" with an "e" right behind it in memory. Code that took it for a terminated
    // string would give "bcdef".
    const std::string_view unterminated = std::string_view("abcdef").substr(1, 3);
    quilan::Elem e("x");
    ASSERT_TRUE(e);
    // Entries of a braced list are evaluated from left to right, so the children are appended in
    // this order and entry i belongs to child i. They share one name, which shows that add appends
    // rather than replaces. The 8-bit values must come out as numbers, not as characters.
    const std::pair<quilan::ElemRef, std::string> added[] = {
        {e.add("v", "lit"), "lit"},
        {e.add("v", static_cast<char *>(mutable_text)), "mut"},
        {e.add("v", std::string("str")), "str"},
        {e.add("v", unterminated), "bcd"},
        {e.add("v", true), "true"},
        {e.add("v", false), "false"},
        {e.add("v", std::numeric_limits<int8_t>::min()), "-128"},
        {e.add("v", std::numeric_limits<uint8_t>::max()), "255"},
        {e.add("v", std::numeric_limits<int16_t>::min()), "-32768"},
        {e.add("v", std::numeric_limits<uint16_t>::max()), "65535"},
        {e.add("v", -1), "-1"},
        {e.add("v", 4000000000u), "4000000000"},
        {e.add("v", -5L), "-5"},
        {e.add("v", 1024LL), "1024"},
        {e.add("v", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {e.add("v", std::numeric_limits<unsigned long long>::max()), "18446744073709551615"},
        {e.add("v", size_t{7}), "7"},
        {e.add("v", 1.5), "1.5"},
        {e.add("v", 0.1), "0.1"},
        {e.add("v", -2.5e-300), "-2.5e-300"},
        {e.add("v", 1e21), "1e+21"},
    };
    size_t i = 0;
    e.each_child([&](quilan::ElemRef c) {
        // Guards the index below. Inside the lambda a failed ASSERT returns from this one callback
        // only, and i then stays at the size of the table.
        ASSERT_LT(i, std::size(added));
        // Compares the node itself, so the reference add returned must be this very child and not
        // just one with equal text.
        EXPECT_EQ(c.get(), added[i].first.get()) << "child " << i;
        EXPECT_EQ(c.content(), added[i].second) << "child " << i;
        ++i;
    });
    // Catches a walk that ended early, which the checks inside the callback could not notice.
    EXPECT_EQ(i, std::size(added));
    // A name may be any text too; a null text value fails the add.
    EXPECT_EQ(e.add(std::string("named"), 1).name(), "named");
    EXPECT_EQ(e.add(std::string_view("viewed-name").substr(0, 6), 1).name(), "viewed");
    // The cast gives null the type of a C string, so the text overload is chosen.
    EXPECT_FALSE(e.add("v", static_cast<const char *>(nullptr)));
}

TEST(CppLayer, RequestsFromPairs)
{
    const std::string volume = "vol1";
    // Names and values alternate, and each value may have a type of its own; here one name is a
    // std::string too.
    quilan::Elem r = quilan::Elem::request("volume-create", "volume", volume, "size", 10,
                                           std::string("ratio"), 1.5, "thin", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.xml(-1), "<volume-create><volume>vol1</volume><size>10</size>"
                         "<ratio>1.5</ratio><thin>true</thin></volume-create>");
    // Without pairs the request is the bare element.
    EXPECT_EQ(quilan::Elem::request(std::string("volume-list")).xml(-1), "<volume-list/>");
    // One input that cannot be made fails the whole request.
    EXPECT_FALSE(quilan::Elem::request("x", "a", 1, "b", static_cast<const char *>(nullptr)));
}

TEST(CppLayer, ResultsReadBack)
{
    // A result made without a reason reads back as an empty string.
    quilan::Elem ok = quilan::Elem::results("passed");
    EXPECT_TRUE(ok.passed());
    EXPECT_EQ(ok.reason(), "");
    quilan::Elem bad = quilan::Elem::results("failed", "no \"such\" volume", 13042);
    EXPECT_FALSE(bad.passed());
    EXPECT_EQ(bad.error_number(), 13042);
    EXPECT_EQ(bad.reason(), "no \"such\" volume");
}

std::string passed_reply()
{
    const std::string body = "<?xml version='1.0'?><quilan><results status=\"passed\">"
                             "<n>7</n></results></quilan>";
    return qn_test::http_reply(body);
}

// With the default of one connection, a client that connects again finds no second one served; the
// keep-alive test builds on this.
PeerOptions quick(int connections = 1)
{
    PeerOptions o;
    o.max_connections = connections;
    o.timeout_ms = 2000;
    return o;
}

// The inputs that used to go through C varargs (an int, a std::string)
// arrive as text; keep-alive carries two calls on one connection.
TEST(CppLayer, InvokeSendsTypedInputs)
{
    quilan::Library lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    Peer peer(
        [](Conn &c) {
            for (int i = 0; i < 2 && c.read_request(); ++i)
                c.send(passed_reply());
        },
        quick());
    quilan::Server s(peer.host().c_str(), 1, 0);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s.set_transport(QN_SERVER_TRANSPORT_HTTP, peer.port()));
    ASSERT_TRUE(s.set_timeout(5));
    ASSERT_TRUE(s.set_admin_user("root", std::string("s3cret")));
    ASSERT_TRUE(s.set_server_type(QN_SERVER_TYPE_TRUVO));
    ASSERT_TRUE(s.set_keep_alive(true));

    const std::string name = "vol1";
    quilan::Elem r = s.invoke("volume-create", "volume", name, "size", 10, "ratio", 0.25, "thin",
                              true, "count", uint64_t{1} << 63);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r.passed()) << r.reason();
    EXPECT_EQ(r.child_int("n"), 7);
    quilan::Elem again = s.invoke(std::string("volume-list"));
    EXPECT_TRUE(again.passed()) << again.reason();

    const std::string wire = peer.request(0);
    EXPECT_NE(wire.find("<volume-create><volume>vol1</volume><size>10</size><ratio>0.25</ratio>"
                        "<thin>true</thin><count>9223372036854775808</count></volume-create>"),
              std::string::npos)
        << wire;
    EXPECT_NE(wire.find("<volume-list"), std::string::npos) << wire;
    EXPECT_TRUE(peer.wait_done());
    EXPECT_EQ(peer.connections(), 1u);
}

// What the composite transport setter decides, and refusals of the C
// setters coming back as false.
TEST(CppLayer, SettersReachTheHandle)
{
    quilan::Server s("127.0.0.1", 1, 0);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s.set_transport(QN_SERVER_TRANSPORT_QLP, 9000));
    EXPECT_EQ(qn_server_get_transport_type(s.get()), QN_SERVER_TRANSPORT_QLP);
    EXPECT_EQ(qn_server_get_style(s.get()), QN_STYLE_QLP);
    EXPECT_EQ(qn_server_get_port(s.get()), 9000);
    EXPECT_TRUE(s.set_transport(QN_SERVER_TRANSPORT_HTTP, 8080));
    EXPECT_EQ(qn_server_get_transport_type(s.get()), QN_SERVER_TRANSPORT_HTTP);
    EXPECT_EQ(qn_server_get_port(s.get()), 8080);
    EXPECT_TRUE(s.set_timeout(3));
    EXPECT_EQ(qn_server_get_timeout(s.get()), 3);
    EXPECT_TRUE(s.set_call_deadline(1500));
    EXPECT_EQ(qn_server_get_call_deadline(s.get()), 1500);
    EXPECT_TRUE(s.set_max_reply_size(1L << 20));
    EXPECT_EQ(qn_server_get_max_reply_size(s.get()), 1L << 20);

    EXPECT_FALSE(s.set_transport(QN_SERVER_TRANSPORT_HTTP, 0));
    EXPECT_FALSE(s.set_timeout(-1));
    EXPECT_FALSE(s.set_call_deadline(-1));
    EXPECT_FALSE(s.set_max_reply_size(-1));
    EXPECT_FALSE(s.set_keep_alive(true));             // not for the default server type
    EXPECT_FALSE(s.set_hostname_verification(true));  // needs server verification
}

// A handle to a port where nothing listens still gives a failed result.
TEST(CppLayer, ServerCallFailsCleanly)
{
    quilan::Library lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    quilan::Server s("127.0.0.1", 1, 0);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s.set_transport(QN_SERVER_TRANSPORT_HTTP, qn_test::closed_port()));
    ASSERT_TRUE(s.set_timeout(2));
    quilan::Elem r = s.invoke("volume-list", "volume", "v1");
    // A failed connection still gives an element that holds the error number and reason, so
    // callers can read both without a null check of their own.
    ASSERT_TRUE(r);
    EXPECT_FALSE(r.passed());
    EXPECT_NE(r.error_number(), 0);
    EXPECT_FALSE(r.reason().empty());
}

// The TLS setters: chain against the CA file, host-name check, client
// certificate.
TEST(CppLayer, TlsSettingsApply)
{
    quilan::Library lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    const qn_test::TestCerts &certs = qn_test::test_certs();
    struct Case {
        const char *what;
        bool wrong_name;
        bool check_name;
        const std::string *ca;
        bool passes;
    } cases[] = {
        {"trusted CA", false, true, &certs.ca_cert, true},
        {"unrelated CA", false, true, &certs.other_ca_cert, false},
        {"wrong name, checked", true, true, &certs.ca_cert, false},
        {"wrong name, not checked", true, false, &certs.ca_cert, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PeerOptions o = qn_test::with_tls(quick(), c.wrong_name);
        o.require_client_cert = true;
        o.client_ca_file = certs.ca_cert;
        std::string subject;
        Peer peer(
            [&](Conn &conn) {
                subject = conn.peer_subject();
                if (conn.read_request())
                    conn.send(passed_reply());
            },
            o);
        quilan::Server s(peer.host().c_str(), 1, 0);
        // The client certificate goes out in the certificate style only.
        s.set_style(QN_STYLE_CERTIFICATE);
        ASSERT_TRUE(s.set_transport(QN_SERVER_TRANSPORT_HTTPS, peer.port()));
        ASSERT_TRUE(s.set_admin_user("root", "s3cret"));
        ASSERT_TRUE(s.set_server_verification(true));
        ASSERT_TRUE(s.set_hostname_verification(c.check_name));
        ASSERT_TRUE(s.set_ca_file(*c.ca));
        ASSERT_TRUE(s.set_client_cert(certs.client_cert, certs.client_key));
        quilan::Elem r = s.invoke("volume-list");
        ASSERT_TRUE(r);
        EXPECT_EQ(r.passed(), c.passes) << r.reason();
        peer.wait_done();
        if (c.passes) {
            EXPECT_NE(subject.find("quilan-test-client"), std::string::npos) << subject;
        }
    }
}

// Owners share one start: nested, on many threads at once, and around a
// start made through the C interface, which they leave alone.
TEST(CppLayer, LibraryOwnersShareOneStart)
{
    // The test needs a stopped library: the owners of earlier tests must have ended their start
    // with their scope.
    ASSERT_FALSE(qn_is_started());
    {
        quilan::Library a;
        ASSERT_TRUE(a.ok()) << a.error();
        {
            quilan::Library b;
            EXPECT_TRUE(b.ok()) << b.error();
        }
        // The inner owner is gone, but the outer one still holds the start; only the end of the
        // outer stops the library.
        EXPECT_TRUE(qn_is_started());
    }
    EXPECT_FALSE(qn_is_started());

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // With 8 threads making and dropping owners, the last owner may go just as another
            // arrives. The library must count as started for as long as any l lives.
            for (int i = 0; i < 200; ++i) {
                quilan::Library l;
                if (!l.ok() || !qn_is_started())
                    ++failures;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(qn_is_started());

    char err[256];
    // This start belongs to the C caller, so c may join it but must not end it.
    ASSERT_EQ(qn_startup(err, sizeof err), 1);
    {
        quilan::Library c;
        EXPECT_TRUE(c.ok()) << c.error();
    }
    EXPECT_TRUE(qn_is_started());
    // Ends the start made above, so the test leaves the library stopped as it found it.
    qn_shutdown();
}

}  // namespace
