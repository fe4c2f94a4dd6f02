// Statistics queries: the bodies of the three views, the figures they hand
// back, the formatted records of caller-written queries, and the
// multi-host query.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "appliance_fake.h"

using namespace appliance_fake;

namespace {

// The array has no delete function and only borrows the texts, so they must outlive it; the string
// literals passed here do. The cast is needed because the array holds non-const pointers.
array_ptr names(std::vector<const char *> items)
{
    array_ptr a(ptrarray_new(nullptr));
    for (const char *s : items)
        ptrarray_append(a.get(), const_cast<char *>(s));
    return a;
}

// "k=v;k=v" of a table, keys sorted, for comparison.
std::string table_text(strtab_t *t)
{
    // Walking the table goes through a position kept in the table itself, so the keys are
    // collected first and the values looked up afterwards. Sorting makes the text independent of
    // the order in which the table yields its keys.
    std::vector<std::string> keys;
    for (const char *k = strtab_first(t); k; k = strtab_next(t))
        keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    std::string s;
    for (const auto &k : keys)
        s += (s.empty() ? "" : ";") + k + "=" + strtab_get(t, k.c_str());
    return s;
}

// Keeps the array's order while table_text sorts inside each table, so two items with n=a and n=b
// give "n=a | n=b". An empty array gives an empty text.
std::string tables_text(ptrarray_t *a)
{
    std::string s;
    for (size_t i = 0; i < ptrarray_size(a); ++i)
        s += (i ? " | " : "") + table_text(static_cast<strtab_t *>(ptrarray_get(a, i)));
    return s;
}

// Figures directly under the results element make one table for the whole record.
const std::string kGeneralReply =
    passed("<attrs name='hits'>10</attrs><attrs name='misses'>2</attrs>");
// Figures inside item elements make one table per item, in reply order.
const std::string kItemsReply =
    passed("<item><attrs name='name'>s1</attrs><attrs name='bytes'>5</attrs></item>"
           "<item><attrs name='name'>s2</attrs><attrs name='bytes'>7</attrs></item>");

// Holds the peer together with the login that queries point to, so the object must stay alive
// until the query has returned.
struct one_host {
    qn_test::Peer peer;
    AuthInfo a = auth();
    explicit one_host(std::string reply) : peer(qn_test::Peer::reply(std::move(reply))) {}
    // Looks at the first request only, so a fresh one_host is needed for each query whose body is
    // checked. A request with a different wrapper comes back as an empty text and fails the
    // comparison too.
    std::string sent() { return command_of(peer.request(0)); }
};

}  // namespace

namespace {

// One view query against a host, its output dropped.
using view_fn = std::function<jv_api_error_t(const char *, int, const AuthInfo *)>;

// The function copies the pointer, not the array, so figs must outlive it. The same holds for the
// arrays and the sort text given to the two makers below.
view_fn general_view(ptrarray_t *figs)
{
    return [=](const char *h, int p, const AuthInfo *a) {
        strtab_t *o = nullptr;
        jv_api_error_t rc = jv_api_stats_general(h, p, a, figs, &o);
        // The caller owns the table a query hands back, so it is released here even though its
        // content is not looked at.
        strtab_delete(o);
        return rc;
    };
}

view_fn server_view(ptrarray_t *figs, const char *sort, int limit)
{
    return [=](const char *h, int p, const AuthInfo *a) {
        ptrarray_t *o = nullptr;
        jv_api_error_t rc = jv_api_stats_server(h, p, a, figs, sort, limit, &o);
        ptrarray_delete(o);
        return rc;
    };
}

view_fn client_view(ptrarray_t *figs, ptrarray_t *urls)
{
    return [=](const char *h, int p, const AuthInfo *a) {
        ptrarray_t *o = nullptr;
        jv_api_error_t rc = jv_api_stats_client(h, p, a, figs, urls, &o);
        ptrarray_delete(o);
        return rc;
    };
}

}  // namespace

// The expected bodies show which parts are optional. A null sort and a limit of 0 leave their
// attributes out, while -3 is written as it stands. Null and empty url lists both drop the
// selection, but an empty figure list still writes the attributes element.
TEST(ApplianceStats, ViewBodies)
{
    // The quote and, in the url below, the ampersand would break the attribute they are written
    // into, so a'b must go out as a&apos;b and & as &amp;.
    array_ptr figs = names({"hits", "a'b"});
    array_ptr urls = names({"rtsp://x/y?a=1&b=2"});
    array_ptr none = names({});
    const char two_figs[] = "<attribute name='hits'/>\n<attribute name='a&apos;b'/>\n";
    const struct {
        const char *what;
        view_fn run;
        std::string body;
    } cases[] = {
        {"general", general_view(figs.get()),
         "<stats name='streaming' type='general'>\n<attributes>\n" + std::string(two_figs) +
             "</attributes>\n</stats>"},
        {"server plain", server_view(figs.get(), nullptr, 0),
         "<stats name='streaming' type='server'>\n<attributes>\n" + std::string(two_figs) +
             "</attributes>\n</stats>"},
        {"server sorted", server_view(none.get(), "bytes", 10),
         "<stats name='streaming' type='server'>\n<attributes sort='bytes' limit='10'>\n"
         "</attributes>\n</stats>"},
        {"server limit only", server_view(none.get(), nullptr, -3),
         "<stats name='streaming' type='server'>\n<attributes limit='-3'>\n"
         "</attributes>\n</stats>"},
        {"client no urls", client_view(figs.get(), nullptr),
         "<stats name='streaming' type='client'>\n<attributes>\n" + std::string(two_figs) +
             "</attributes>\n</stats>"},
        {"client empty urls", client_view(none.get(), none.get()),
         "<stats name='streaming' type='client'>\n<attributes>\n</attributes>\n</stats>"},
        {"client urls", client_view(none.get(), urls.get()),
         "<stats name='streaming' type='client'>\n<selection>\n"
         "<select name='rtsp://x/y?a=1&amp;b=2'/>\n</selection>\n<attributes>\n"
         "</attributes>\n</stats>"},
    };
    for (const auto &c : cases) {
        // The same reply serves all three views, as only the request matters in this test.
        one_host host(kItemsReply);
        EXPECT_EQ(c.run("127.0.0.1", host.peer.port(), &host.a), JV_API_SUCCESS) << c.what;
        EXPECT_EQ(host.sent(), c.body) << c.what;
    }
}

TEST(ApplianceStats, ViewsHandBackTheirFigures)
{
    array_ptr figs = names({"hits", "misses"});
    {
        one_host host(kGeneralReply);
        strtab_t *out = nullptr;
        EXPECT_EQ(jv_api_stats_general("127.0.0.1", host.peer.port(), &host.a, figs.get(), &out),
                  0);
        // Takes ownership before the assertion, which returns from the test at once when it fails.
        table_ptr owned(out);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(table_text(out), "hits=10;misses=2");
    }
    for (bool server : {true, false}) {
        one_host host(kItemsReply);
        ptrarray_t *out = nullptr;
        const int port = host.peer.port();
        const jv_api_error_t rc =
            server ? jv_api_stats_server("127.0.0.1", port, &host.a, figs.get(), nullptr, 0, &out)
                   : jv_api_stats_client("127.0.0.1", port, &host.a, figs.get(), nullptr, &out);
        EXPECT_EQ(rc, 0);
        array_ptr owned(out);
        ASSERT_NE(out, nullptr);
        // The tables hold what the reply carries, not what was asked for: the query names hits and
        // misses, and name and bytes come back. Both per-item views build the same form.
        EXPECT_EQ(tables_text(out), "bytes=5;name=s1 | bytes=7;name=s2");
    }
}

TEST(ApplianceStats, ViewFailuresLeaveTheOutputAlone)
{
    array_ptr figs = names({"hits"});
    const struct {
        std::string reply;
        jv_api_error_t rc;
    } cases[] = {
        {admin_reply("<results status='failed'><attrs name='hits'>1</attrs></results>"), -1},
        {admin_reply("<none/>"), JV_API_PARSE_ERROR},
        {admin_reply("", 401), JV_API_AUTH_ERROR},
    };
    for (const auto &c : cases) {
        one_host host(c.reply);
        strtab_t *out = nullptr;
        EXPECT_EQ(jv_api_stats_general("127.0.0.1", host.peer.port(), &host.a, figs.get(), &out),
                  c.rc);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(ApplianceStats, AnyFormatsEveryRecord)
{
    const std::string second_failed =
        admin_reply("<results status='passed'><attrs name='hits'>1</attrs></results>"
                    "<results status='failed'/>");
    const std::string two_records =
        admin_reply("<results status='passed'><attrs name='hits'>1</attrs></results>"
                    "<results status='passed'><item><attrs name='n'>a</attrs></item>"
                    "<item><attrs name='n'>b</attrs></item></results>");
    const struct {
        const char *what;
        std::string reply;
        jv_api_error_t rc;
        std::vector<std::string> arrays;  // tables_text of each inner array
    } cases[] = {
        {"general", kGeneralReply, 0, {"hits=10;misses=2"}},
        {"items", kItemsReply, 0, {"bytes=5;name=s1 | bytes=7;name=s2"}},
        {"two records", two_records, 0, {"hits=1", "n=a | n=b"}},
        {"no record", admin_reply("<none/>"), 0, {}},
        {"second failed", second_failed, JV_API_ERROR, {}},
        {"unauthorised", admin_reply("", 401), JV_API_AUTH_ERROR, {}},
    };
    // A failed run leaves out alone; a failed record sets it to null.
    array_ptr sentinel(ptrarray_new(nullptr));
    for (const auto &c : cases) {
        one_host host(c.reply);
        ptrarray_t *out = sentinel.get();
        const char request[] = "<stats name='streaming' type='custom'/>";
        EXPECT_EQ(jv_api_stats_any("127.0.0.1", host.peer.port(), &host.a, request, &out), c.rc)
            << c.what;
        EXPECT_EQ(host.sent(), request) << c.what;
        if (c.rc != 0) {
            EXPECT_EQ(out, c.rc == JV_API_ERROR ? nullptr : sentinel.get()) << c.what;
            continue;
        }
        array_ptr owned(out);
        ASSERT_NE(out, nullptr) << c.what;
        ASSERT_EQ(ptrarray_size(out), c.arrays.size()) << c.what;
        for (size_t i = 0; i < c.arrays.size(); ++i)
            EXPECT_EQ(tables_text(static_cast<ptrarray_t *>(ptrarray_get(out, i))), c.arrays[i])
                << c.what;
    }
}

TEST(ApplianceStats, AnyMultiGivesOneEntryPerHost)
{
    qn_test::Peer good(qn_test::Peer::reply(kGeneralReply));
    qn_test::Peer failing(qn_test::Peer::reply(admin_reply("<results status='failed'/>")));
    AuthInfo a = auth();
    array_ptr hosts(ptrarray_new(delete_table));
    ptrarray_append(hosts.get(), host_item("127.0.0.1", closed_port(), &a, "down"));
    ptrarray_append(hosts.get(), host_item("127.0.0.1", good.port(), &a, "up"));
    ptrarray_append(hosts.get(), host_item("127.0.0.1", failing.port(), &a, "sick"));

    // Deleting the output also deletes each entry's result (ASan checks).
    array_ptr out(jv_api_stats_any_multi(hosts.get(), "<stats/>", 2));
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(ptrarray_size(out.get()), 3u);
    auto entry = [&](size_t i) { return static_cast<strtab_t *>(ptrarray_get(out.get(), i)); };

    EXPECT_STREQ(strtab_get(entry(0), "host"), "down");
    EXPECT_STREQ(strtab_get(entry(0), "status"), "Cannot establish connection to Jorvelle");
    EXPECT_EQ(strtab_get_ptr(entry(0), "result"), nullptr);

    EXPECT_STREQ(strtab_get(entry(1), "host"), "up");
    EXPECT_STREQ(strtab_get(entry(1), "status"), "OK");
    auto *result = static_cast<ptrarray_t *>(strtab_get_ptr(entry(1), "result"));
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(ptrarray_size(result), 1u);
    EXPECT_EQ(tables_text(static_cast<ptrarray_t *>(ptrarray_get(result, 0))), "hits=10;misses=2");

    EXPECT_STREQ(strtab_get(entry(2), "host"), "sick");
    EXPECT_STREQ(strtab_get(entry(2), "status"), "streaming stats failed");
    EXPECT_EQ(strtab_get_ptr(entry(2), "result"), nullptr);

    EXPECT_EQ(command_of(good.request(0)), "<stats/>");
    EXPECT_EQ(jv_api_stats_any_multi(nullptr, "<stats/>", 1), nullptr);
}

// Moves the failure point on by one each turn, n = 1, 2, 3 and so on, until both queries get
// through untouched. Each turn in between has to end in one of the accepted results and release
// what it had built.
TEST(ApplianceStats, AllocationFailuresGiveDocumentedResultsAndLeakNothing)
{
    qn_test::PeerOptions many;
    // Each turn connects anew, up to twice, so one peer has to accept many connections in this
    // test.
    many.max_connections = 1000;
    many.timeout_ms = 2000;
    qn_test::Peer peer(qn_test::Peer::reply(kItemsReply), many);
    AuthInfo a = auth();

    bool single_done = false, multi_done = false;
    // The bound stops the loop when a query never gets through; its flag is then still false and
    // fails the check at the end.
    for (long n = 1; n < 1000 && !(single_done && multi_done); ++n) {
        if (!single_done) {
            ptrarray_t *out = nullptr;
            // Armed around the query alone and switched off straight after it, so that setting up
            // and checking do not hit the failure.
            mempool_fail_at(n);
            const jv_api_error_t rc =
                jv_api_stats_any("127.0.0.1", peer.port(), &a, "<stats/>", &out);
            mempool_fail_at(0);
            array_ptr owned(out);
            EXPECT_TRUE(rc == 0 || rc == JV_API_ERROR || rc == JV_API_TRANSPORT_ERROR ||
                        rc == JV_API_PARSE_ERROR)
                << n << ": " << rc;
            // The output is set exactly when the call succeeds, so a caller never has to free
            // anything after an error.
            EXPECT_EQ(rc == 0, out != nullptr) << n;
            // The record count is part of the condition, so a success with any other count does
            // not end the walk.
            single_done = rc == 0 && ptrarray_size(out) == 1;
        }
        if (!multi_done) {
            array_ptr hosts(ptrarray_new(delete_table));
            // The description is built before the failure is armed, since the test needs it whole
            // in each turn.
            ptrarray_append(hosts.get(), host_item("127.0.0.1", peer.port(), &a, "h"));
            mempool_fail_at(n);
            array_ptr out(jv_api_stats_any_multi(hosts.get(), "<stats/>", 2));
            mempool_fail_at(0);
            // A null output is accepted while allocations fail, but an output that exists must
            // have its one entry.
            if (out) {
                ASSERT_EQ(ptrarray_size(out.get()), 1u) << n;
                auto *entry = static_cast<strtab_t *>(ptrarray_get(out.get(), 0));
                // The status can be missing after a failure, and null must not reach std::string,
                // hence the test first. Any text other than OK means the failure still hit
                // something, so the walk goes on.
                multi_done =
                    strtab_get(entry, "status") && std::string(strtab_get(entry, "status")) == "OK";
            }
        }
    }
    EXPECT_TRUE(single_done);
    EXPECT_TRUE(multi_done);
}
