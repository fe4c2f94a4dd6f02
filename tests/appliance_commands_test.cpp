// Appliance commands: the body each one sends, what it takes from a
// passed reply, and its error texts after failed replies and failed runs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appliance_fake.h"

using namespace appliance_fake;

namespace {

using command = std::function<jv_api_error_t(const char *host, int port, const AuthInfo *)>;

// Pairs one fake peer, primed with a single canned reply, with the call that talks to it. Call
// run() first and sent() after it, since sent() reads what the peer received. Build a new one_host
// for each command so that request 0 is that command's request.
struct one_host {
    qn_test::Peer peer;
    explicit one_host(std::string reply) : peer(qn_test::Peer::reply(std::move(reply))) {}
    jv_api_error_t run(const command &cmd)
    {
        // The credentials live on this stack frame, so the pointer given to cmd is valid only
        // until cmd returns.
        AuthInfo a = auth();
        return cmd("127.0.0.1", peer.port(), &a);
    }
    std::string sent() { return command_of(peer.request(0)); }
};

// Joins the entries with commas so that one string compare checks count, content and order. The
// comma goes before every entry but the first: "one" and "two" give "one,two", and an empty array
// gives "".
std::string texts_of(ptrarray_t *a)
{
    std::string s;
    for (size_t i = 0; i < ptrarray_size(a); ++i)
        s += std::string(i ? "," : "") + static_cast<const char *>(ptrarray_get(a, i));
    return s;
}

}  // namespace

// Each row pairs a command with the exact body it must send. The configure row passes text that is
// not well-formed XML, a bare '<' inside an attribute, and expects it back unaltered: that command
// sends the caller's text as it is, while the other rows have their arguments placed inside a
// built element.
TEST(ApplianceCommands, EachSendsItsBody)
{
    // The lambdas capture buf, out and list by reference, so these must be declared before the
    // table and outlive it.
    char buf[16];
    char *out = nullptr;
    ptrarray_t *list = nullptr;
    const struct {
        const char *name;
        command cmd;
        const char *body;
    } cases[] = {
        {"show",
         [&](auto h, auto p, auto a) {
             return jv_api_show(h, p, a, "k1", buf, sizeof buf, nullptr);
         },
         "<show><key name='k1'/></show>"},
        {"set", [](auto h, auto p, auto a) { return jv_api_set(h, p, a, "k1", "v1", nullptr); },
         "<set><key name='k1'>v1</key></set>"},
        {"clear", [](auto h, auto p, auto a) { return jv_api_clear(h, p, a, "k1"); },
         "<clear><key name='k1'/></clear>"},
        {"copy",
         [](auto h, auto p, auto a) { return jv_api_copy_file(h, p, a, "s", "d", nullptr); },
         "<file_copy src='s' dst='d'/>"},
        {"rename", [](auto h, auto p, auto a) { return jv_api_rename_file(h, p, a, "s", "d"); },
         "<file_rename src='s' dst='d'/>"},
        {"remove_file", [](auto h, auto p, auto a) { return jv_api_remove_file(h, p, a, "s"); },
         "<file_remove src='s'/>"},
        {"read", [&](auto h, auto p, auto a) { return jv_api_read_file(h, p, a, "f", &out); },
         "<file_read src='f' />"},
        {"download",
         [](auto h, auto p, auto a) { return jv_api_download(h, p, a, "http://x/i", nullptr); },
         "<download type='VIRNO'><url src='http://x/i'/></download>"},
        {"commit", [](auto h, auto p, auto a) { return jv_api_commit(h, p, a, "img", nullptr); },
         "<commit type='VIRNO'><file name='img'/></commit>"},
        {"list", [&](auto h, auto p, auto a) { return jv_api_list(h, p, a, &list); },
         "<list type='VIRNO'/>"},
        {"remove", [](auto h, auto p, auto a) { return jv_api_remove(h, p, a, "img", nullptr); },
         "<remove type='VIRNO'><file name='img'/></remove>"},
        {"reboot", [](auto h, auto p, auto a) { return jv_api_reboot(h, p, a, nullptr); },
         "<reboot/>"},
        {"configure",
         [](auto h, auto p, auto a) { return jv_api_configure(h, p, a, "<cfg a='<'/>", nullptr); },
         "<cfg a='<'/>"},
        {"initialize",
         [](auto h, auto p, auto a) {
             return jv_api_config_initialize(h, p, a, "factory", nullptr);
         },
         "<initialize type='config' option='factory'/>"},
        {"clone", [&](auto h, auto p, auto a) { return jv_api_config_clone(h, p, a, &out); },
         "<clone/>"},
    };
    for (const auto &c : cases) {
        // One reply serves every row: the value element feeds show, read and clone, and the file
        // element feeds list. The remaining commands must succeed even though the reply carries
        // elements they have no output for.
        one_host host(passed("<value>val</value><file name='a'/>"));
        EXPECT_EQ(host.run(c.cmd), JV_API_SUCCESS) << c.name;
        EXPECT_EQ(host.sent(), c.body) << c.name;
        // Only the read and clone rows set out, and only the list row sets list. Setting both back
        // to null after the release keeps a later row from releasing the same memory again.
        mempool_free(mempool_default(), out);
        out = nullptr;
        ptrarray_delete(list);
        list = nullptr;
    }
}

TEST(ApplianceCommands, ArgumentsAreEscapedAndArriveUnchanged)
{
    const char key[] = "a<b&c";
    // The value holds both quote characters and the literal text "&amp;". That text must be
    // escaped once more, its '&' becoming "&amp;"; if it were taken as already escaped, the parser
    // would return a plain "&" and the comparison below would fail.
    const char value[] = "x'y\"z>&amp;";
    one_host host(passed());
    ASSERT_EQ(
        host.run([&](auto h, auto p, auto a) { return jv_api_set(h, p, a, key, value, nullptr); }),
        JV_API_SUCCESS);
    const std::string body = host.sent();
    // Read the document the appliance got with an XML parser.
    ctx_ptr got(xml_create());
    // A return of 1 means the parse succeeded. The checks from here on are ASSERTs because the
    // lines after them dereference the parsed tree.
    ASSERT_EQ(xml_parse_string(document(body).c_str(), got.get()), 1);
    ASSERT_EQ(got->api_error, JV_API_SUCCESS) << (got->parse_error ? got->parse_error : "");
    // The bottom of the element stack is the document's root, and its first child is the command
    // element; the key element is in turn the first child of that.
    const qn_elem_t *set = got->elemStack[0].elem->children;
    ASSERT_NE(set, nullptr);
    ASSERT_NE(set->children, nullptr);
    // The parser undoes the escaping, so the comparison is with the original strings and doesn't
    // depend on which escape form was sent.
    EXPECT_STREQ(qn_attr_get(set->children, "name"), key);
    EXPECT_STREQ(set->children->contents, value);
}

// A null key for set and a null file name for commit must give JV_API_ERROR. The port is closed,
// so an attempt to connect would show up as JV_API_TRANSPORT_ERROR and its connection message
// instead.
TEST(ApplianceCommands, MissingBodyArgumentIsRefusedWithoutContact)
{
    EXPECT_EQ(jv_api_set("127.0.0.1", closed_port(), nullptr, nullptr, "v", nullptr), JV_API_ERROR);
    char *errors = nullptr;
    EXPECT_EQ(jv_api_commit("127.0.0.1", closed_port(), nullptr, nullptr, &errors), JV_API_ERROR);
    pool_text owned(errors);
    EXPECT_STREQ(errors, "Unknown error");
}

TEST(ApplianceCommands, FailedRepliesGiveTheirErrorText)
{
    const struct {
        const char *what;
        std::string reply;
        const char *text;
    } replies[] = {
        {"detail",
         admin_reply("<results status='failed' reason='why'><detail>in detail</detail></results>"),
         "in detail"},
        {"reason", admin_reply("<results status='failed' reason='why'/>"), "why"},
        {"neither", admin_reply("<results status='failed'/>"), "Unknown error"},
    };
    char buf[8] = "keep";
    const struct {
        const char *name;
        std::function<jv_api_error_t(const char *, int, const AuthInfo *, char **)> cmd;
    } commands[] = {
        {"reboot", [](auto h, auto p, auto a, auto e) { return jv_api_reboot(h, p, a, e); }},
        {"set", [](auto h, auto p, auto a, auto e) { return jv_api_set(h, p, a, "k", "v", e); }},
        {"show", [&](auto h, auto p, auto a,
                     auto e) { return jv_api_show(h, p, a, "k", buf, sizeof buf, e); }},
        {"clone", [](auto h, auto p, auto a, auto e) { return jv_api_config_clone(h, p, a, e); }},
    };
    for (const auto &r : replies)
        for (const auto &c : commands) {
            one_host host(r.reply);
            char *text = nullptr;
            EXPECT_EQ(host.run([&](auto h, auto p, auto a) { return c.cmd(h, p, a, &text); }), -1)
                << c.name << " " << r.what;
            pool_text owned(text);
            EXPECT_STREQ(text, r.text) << c.name << " " << r.what;
        }
    EXPECT_STREQ(buf, "keep");

    // Commands without error text report the status alone.
    one_host host(replies[0].reply);
    EXPECT_EQ(host.run([](auto h, auto p, auto a) { return jv_api_clear(h, p, a, "k"); }), -1);
}

TEST(ApplianceCommands, FailedRunsWriteTheCodeMessageOnlyWhereDocumented)
{
    const int port = closed_port();
    AuthInfo a = auth();
    char *text = nullptr;
    EXPECT_EQ(jv_api_download("127.0.0.1", port, &a, "u", &text), JV_API_TRANSPORT_ERROR);
    {
        pool_text owned(text);
        EXPECT_STREQ(text, "Cannot establish connection to Jorvelle");
    }
    text = nullptr;
    EXPECT_EQ(jv_api_set("127.0.0.1", port, &a, "k", "v", &text), JV_API_TRANSPORT_ERROR);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(jv_api_config_clone("127.0.0.1", port, &a, &text), JV_API_TRANSPORT_ERROR);
    {
        pool_text owned(text);
        EXPECT_STREQ(text, "Cannot establish connection to Jorvelle");
    }

    one_host denied(admin_reply("", 401));
    text = nullptr;
    EXPECT_EQ(denied.run([&](auto h, auto p, auto au) { return jv_api_reboot(h, p, au, &text); }),
              JV_API_AUTH_ERROR);
    pool_text owned(text);
    EXPECT_STREQ(text, "Invalid Jorvelle user name and/or password");
}

TEST(ApplianceCommands, ShowCutsToTheBuffer)
{
    const struct {
        std::string reply;
        unsigned int size;
        jv_api_error_t rc;
        const char *want;
    } cases[] = {
        {passed("<value>0123456789</value>"), 11, 0, "0123456789"},
        {passed("<value>0123456789</value>"), 10, 0, "012345678"},
        {passed("<value>0123456789</value>"), 1, 0, ""},
        {passed(), 11, 0, ""},
        {passed("<value>0123456789</value>"), 0, 0, "untouched"},
        {admin_reply("<results status='failed'><value>x</value></results>"), 11, -1, "untouched"},
        {admin_reply("<nothing/>"), 11, JV_API_PARSE_ERROR, "untouched"},
    };
    for (const auto &c : cases) {
        char buf[16] = "untouched";
        one_host host(c.reply);
        EXPECT_EQ(host.run([&](auto h, auto p, auto a) {
            return jv_api_show(h, p, a, "k", buf, c.size, nullptr);
        }),
                  c.rc)
            << c.reply << " " << c.size;
        EXPECT_STREQ(buf, c.want) << c.reply << " " << c.size;
    }
}

// Unlike show, read and clone treat a passed reply without a value as JV_API_PARSE_ERROR. Read
// then leaves its output null, while clone puts the error message there.
TEST(ApplianceCommands, ValueOutputs)
{
    char *out = nullptr;
    one_host with_value(passed("<value>content &amp; more</value>"));
    EXPECT_EQ(with_value.run(
                  [&](auto h, auto p, auto a) { return jv_api_read_file(h, p, a, "f", &out); }),
              0);
    {
        pool_text owned(out);
        EXPECT_STREQ(out, "content & more");
    }

    // The block above released the first text, so the pointer is cleared for the null check that
    // follows.
    out = nullptr;
    one_host without(passed());
    EXPECT_EQ(
        without.run([&](auto h, auto p, auto a) { return jv_api_read_file(h, p, a, "f", &out); }),
        JV_API_PARSE_ERROR);
    EXPECT_EQ(out, nullptr);

    one_host clone_without(passed());
    EXPECT_EQ(clone_without.run(
                  [&](auto h, auto p, auto a) { return jv_api_config_clone(h, p, a, &out); }),
              JV_API_PARSE_ERROR);
    pool_text owned(out);
    EXPECT_STREQ(out, "Cannot parse xml result from Jorvelle");
}

TEST(ApplianceCommands, ListGivesFileNamesInOrder)
{
    const struct {
        std::string reply;
        const char *want;
    } cases[] = {
        {passed("<file name='one'/><file name='two'/><file name='three'/>"), "one,two,three"},
        {passed(), ""},
    };
    for (const auto &c : cases) {
        ptrarray_t *list = nullptr;
        one_host host(c.reply);
        EXPECT_EQ(host.run([&](auto h, auto p, auto a) { return jv_api_list(h, p, a, &list); }), 0);
        // Ownership is taken before the ASSERT, which returns from the test on failure. Even a
        // reply with no files must yield an array, an empty one rather than null.
        array_ptr owned(list);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(texts_of(list), c.want);
    }
}

TEST(ApplianceCommands, TimeBudgetCommands)
{
    AuthInfo a = auth();
    {
        qn_test::Peer peer([](qn_test::Conn &c) { c.read_to_eof(); });
        EXPECT_EQ(jv_api_set_with_timeout("127.0.0.1", peer.port(), &a, "k", "v", 0),
                  JV_API_TIMEOUT_ERROR);
        EXPECT_EQ(peer.connections(), 1u);
        EXPECT_EQ(peer.request(0), "");
    }
    {
        qn_test::Peer peer(qn_test::Peer::reply(passed()));
        EXPECT_EQ(jv_api_set_with_timeout("127.0.0.1", peer.port(), &a, "k&", "v", 2), 0);
        const std::string req = peer.request(0);
        EXPECT_EQ(req.rfind("POST /servlets/quilan.servlets.admin.XMLrequest HTTP/1.0\r\n", 0), 0u);
        EXPECT_EQ(command_of(req), "<set><key name='k&amp;'>v</key></set>");
    }
    {
        qn_test::Peer peer(qn_test::Peer::reply(passed("<value>file text</value>")));
        char *out = nullptr;
        EXPECT_EQ(jv_api_read_file_with_timeout("127.0.0.1", peer.port(), &a, "f", 2, &out), 0);
        pool_text owned(out);
        EXPECT_STREQ(out, "file text");
        EXPECT_EQ(command_of(peer.request(0)), "<file_read src='f' />");
    }
    {
        qn_test::Peer peer(qn_test::Peer::reply(admin_reply("<results status='failed'/>")));
        EXPECT_EQ(jv_api_set_with_timeout("127.0.0.1", peer.port(), &a, "k", "v", 2), -1);
    }
    EXPECT_EQ(jv_api_set_with_timeout("127.0.0.1", closed_port(), &a, "k", "v", 2),
              JV_API_TRANSPORT_ERROR);
}

TEST(ApplianceCommands, ShowMultiCollectsTheHostsThatAnswered)
{
    qn_test::Peer one(qn_test::Peer::reply(passed("<value>v-one</value>")));
    qn_test::Peer two(qn_test::Peer::reply(passed("<value>v-two</value>")));
    qn_test::Peer failed(
        qn_test::Peer::reply(admin_reply("<results status='failed'><value>no</value></results>")));
    AuthInfo a = auth();
    array_ptr hosts(ptrarray_new(delete_table));
    ptrarray_append(hosts.get(), host_item("127.0.0.1", one.port(), &a));
    ptrarray_append(hosts.get(), host_item("127.0.0.1", closed_port(), &a));
    ptrarray_append(hosts.get(), host_item("localhost", two.port(), &a));
    ptrarray_append(hosts.get(), host_item("127.0.0.1", failed.port(), &a));

    strtab_t *values = nullptr;
    EXPECT_EQ(jv_api_show_multi(hosts.get(), "k", &values, 2), JV_API_SUCCESS);
    table_ptr owned(values);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(strtab_size(values), 2u);
    EXPECT_STREQ(strtab_get(values, "127.0.0.1"), "v-one");
    EXPECT_STREQ(strtab_get(values, "localhost"), "v-two");
    EXPECT_EQ(command_of(one.request(0)), "<show><key name='k'/></show>");
}
