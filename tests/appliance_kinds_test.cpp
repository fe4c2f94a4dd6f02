// The kind of an appliance command's outcome, single-host (jv_api_last_kind)
// and per host of a multi-host run, against fake appliances: every failure
// class has its kind, while codes, error texts and details stay as they
// were.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "appliance_fake.h"
#include "quilan/errors.h"
#include "support/certs.h"

using namespace appliance_fake;

namespace {

using qn_test::Conn;
using qn_test::Peer;
using qn_test::PeerOptions;

class ApplianceKinds : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(jv_api_set_ca_certs(qn_test::test_certs().ca_cert.c_str(), nullptr),
                  JV_API_SUCCESS);
    }
    void TearDown() override
    {
        jv_api_set_transport(JV_API_TRANSPORT_HTTP, nullptr);
        jv_api_set_limits(0, 0);
        jv_api_set_ca_certs(nullptr, nullptr);
    }
};

PeerOptions quick()
{
    PeerOptions o;
    o.timeout_ms = 2000;
    return o;
}

Peer::Script answer(std::string reply)
{
    return [reply](Conn &c) {
        if (c.read_request())
            c.send(reply);
    };
}

// The head of a passed reply, then a byte of it every 100 ms (at most 5 s).
Peer::Script drip()
{
    const std::string reply = passed("<value>v</value>");
    const size_t head = qn_test::head_length(reply);
    return [reply, head](Conn &c) {
        if (!c.read_request() || !c.send(reply.substr(0, head)))
            return;
        for (size_t i = head; i < reply.size() && i < head + 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!c.send(reply.substr(i, 1)))
                return;
        }
    };
}

std::string text(const char *t) { return t ? t : "(null)"; }

TEST_F(ApplianceKinds, EverySingleHostOutcomeHasItsKind)
{
    const std::string whole = passed("<value>v</value>");
    const std::string cut = whole.substr(0, whole.size() - 20);
    struct Case {
        const char *name;
        Peer::Script script;  // null: nothing listens
        bool tls_peer;
        bool wrong_name;
        jv_api_transport_t transport;
        const char *host;  // null: 127.0.0.1
        int deadline_ms;
        long max_reply;
        const char *key;
        jv_api_error_t rc;
        const char *errors;  // the appliance's error text handed back
        const char *detail;  // jv_api_last_detail
        qn_kind_t kind;
    } cases[] = {
        {"passed", answer(whole), false, false, JV_API_TRANSPORT_HTTP, nullptr, 0, 0, "k",
         JV_API_SUCCESS, nullptr, nullptr, QN_KIND_PASSED},
        // Nothing runs: the detail stays that of the command before.
        {"no key", nullptr, false, false, JV_API_TRANSPORT_HTTP, nullptr, 0, 0, nullptr,
         JV_API_ERROR, nullptr, nullptr, QN_KIND_INVALID},
        {"failed record", answer(admin_reply("<results status='failed' reason='no such key'/>")),
         false, false, JV_API_TRANSPORT_HTTP, nullptr, 0, 0, "k", -1, "no such key", nullptr,
         QN_KIND_API},
        {"name that does not resolve", nullptr, false, false, JV_API_TRANSPORT_HTTP,
         "no-such-host.invalid", 0, 0, "k", JV_API_TRANSPORT_ERROR, nullptr, nullptr,
         QN_KIND_RESOLVE},
        {"nothing listens", nullptr, false, false, JV_API_TRANSPORT_HTTP, nullptr, 0, 0, "k",
         JV_API_TRANSPORT_ERROR, nullptr, nullptr, QN_KIND_CONNECT},
        {"closes in the middle of the body", answer(cut), false, false, JV_API_TRANSPORT_HTTP,
         nullptr, 0, 0, "k", JV_API_PARSE_ERROR, nullptr, nullptr, QN_KIND_CONNECTION_LOST},
        {"closes before the reply", answer(""), false, false, JV_API_TRANSPORT_HTTP, nullptr, 0, 0,
         "k", JV_API_TRANSPORT_ERROR, nullptr, nullptr, QN_KIND_CONNECTION_LOST},
        {"drips past the deadline", drip(), false, false, JV_API_TRANSPORT_HTTP, nullptr, 300, 0,
         "k", JV_API_TIMEOUT_ERROR, nullptr, nullptr, QN_KIND_TIMED_OUT},
        {"plain peer answers the TLS hello", answer("HTTP/1.1 400 Bad\r\n\r\n"), false, false,
         JV_API_TRANSPORT_HTTPS, nullptr, 0, 0, "k", JV_API_TRANSPORT_ERROR, nullptr, nullptr,
         QN_KIND_TLS},
        {"certificate for another name", answer(whole), true, true, JV_API_TRANSPORT_HTTPS, nullptr,
         0, 0, "k", JV_API_TRANSPORT_ERROR, nullptr, nullptr, QN_KIND_CERTIFICATE},
        {"credentials refused", answer(admin_reply("", 401)), false, false, JV_API_TRANSPORT_HTTP,
         nullptr, 0, 0, "k", JV_API_AUTH_ERROR, nullptr, nullptr, QN_KIND_AUTH},
        {"garbage head", answer("SPAM SPAM SPAM\r\n\r\n"), false, false, JV_API_TRANSPORT_HTTP,
         nullptr, 0, 0, "k", JV_API_TRANSPORT_ERROR, nullptr, nullptr, QN_KIND_BAD_REPLY},
        {"not a document", answer(admin_reply("<results status='passed'>")), false, false,
         JV_API_TRANSPORT_HTTP, nullptr, 0, 0, "k", JV_API_PARSE_ERROR, nullptr, nullptr,
         QN_KIND_BAD_REPLY},
        {"over the largest reply size", answer(whole), false, false, JV_API_TRANSPORT_HTTP, nullptr,
         0, 16, "k", JV_API_TRANSPORT_ERROR, nullptr, "reply larger than 16 bytes",
         QN_KIND_TOO_LARGE},
    };
    AuthInfo a = auth();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Peer> peer;
        uint16_t port = closed_port();
        if (c.script) {
            PeerOptions o = c.tls_peer ? qn_test::with_tls(quick(), c.wrong_name) : quick();
            peer = std::make_unique<Peer>(c.script, o);
            port = peer->port();
        }
        ASSERT_EQ(jv_api_set_transport(c.transport, nullptr), JV_API_SUCCESS);
        ASSERT_EQ(jv_api_set_limits(c.deadline_ms, c.max_reply), JV_API_SUCCESS);
        char value[16] = "";
        char *errors = nullptr;
        EXPECT_EQ(jv_api_show(c.host ? c.host : "127.0.0.1", port, &a, c.key, value, sizeof value,
                              &errors),
                  c.rc);
        pool_text owned(errors);
        EXPECT_EQ(text(errors), text(c.errors));
        EXPECT_EQ(text(jv_api_last_detail()), text(c.detail));
        EXPECT_EQ(jv_api_last_kind(), c.kind) << qn_kind_name(jv_api_last_kind());
        if (c.kind == QN_KIND_PASSED) {
            EXPECT_STREQ(value, "v");
        }
        if (c.kind == QN_KIND_TLS || c.kind == QN_KIND_CERTIFICATE) {
            EXPECT_EQ(text(jv_api_last_tls_error()).rfind("TLS handshake failed", 0), 0u);
        }
    }
}

// A run with a time budget records its kind too: refused, and a budget used
// up once connected.
TEST_F(ApplianceKinds, CommandsWithATimeBudgetHaveTheirKind)
{
    AuthInfo a = auth();
    EXPECT_EQ(jv_api_set_with_timeout("127.0.0.1", closed_port(), &a, "k", "v", 2),
              JV_API_TRANSPORT_ERROR);
    EXPECT_EQ(jv_api_last_kind(), QN_KIND_CONNECT);
    {
        Peer peer(answer(passed()), quick());
        EXPECT_EQ(jv_api_set_with_timeout("127.0.0.1", peer.port(), &a, "k", "v", 0),
                  JV_API_TIMEOUT_ERROR);
        EXPECT_EQ(jv_api_last_kind(), QN_KIND_TIMED_OUT);
    }
    {
        Peer peer(answer(passed("<value>text</value>")), quick());
        char *out = nullptr;
        EXPECT_EQ(jv_api_read_file_with_timeout("127.0.0.1", peer.port(), &a, "f", 2, &out),
                  JV_API_SUCCESS);
        pool_text owned(out);
        EXPECT_EQ(jv_api_last_kind(), QN_KIND_PASSED);
    }
    {
        // A passed reply without the value the command reads.
        Peer peer(answer(passed()), quick());
        char *out = nullptr;
        EXPECT_EQ(jv_api_read_file_with_timeout("127.0.0.1", peer.port(), &a, "f", 2, &out),
                  JV_API_PARSE_ERROR);
        EXPECT_EQ(jv_api_last_kind(), QN_KIND_BAD_REPLY);
    }
    EXPECT_EQ(jv_api_set_with_timeout("127.0.0.1", closed_port(), &a, nullptr, "v", 2),
              JV_API_ERROR);
    EXPECT_EQ(jv_api_last_kind(), QN_KIND_INVALID);
}

// Commands that hand back no error text leave the appliance's reason of a
// failed record for the thread; any other outcome leaves none.
TEST_F(ApplianceKinds, LastReasonIsTheFailedRecordsOwn)
{
    PeerOptions o = quick();
    o.max_connections = 4;
    Peer failing(answer(admin_reply("<results status='failed' reason='No such file: /x'/>")), o);
    Peer good(answer(passed()), quick());
    AuthInfo a = auth();
    EXPECT_EQ(jv_api_clear("127.0.0.1", failing.port(), &a, "k"), -1);
    EXPECT_EQ(jv_api_last_kind(), QN_KIND_API);
    ASSERT_NE(jv_api_last_reason(), nullptr);
    EXPECT_STREQ(jv_api_last_reason(), "No such file: /x");
    EXPECT_EQ(jv_api_remove_file("127.0.0.1", failing.port(), &a, "/x"), -1);
    EXPECT_STREQ(jv_api_last_reason(), "No such file: /x");
    EXPECT_EQ(jv_api_clear("127.0.0.1", good.port(), &a, "k"), JV_API_SUCCESS);
    EXPECT_EQ(jv_api_last_reason(), nullptr);
    EXPECT_EQ(jv_api_rename_file("127.0.0.1", failing.port(), &a, "/x", "/y"), -1);
    EXPECT_EQ(jv_api_clear("127.0.0.1", closed_port(), &a, "k"), JV_API_TRANSPORT_ERROR);
    EXPECT_EQ(jv_api_last_reason(), nullptr);
}

// Memory that runs out in the middle of the parse of a long reply fails the
// command as a shortage, never as a fault of the reply. (Some allocations
// of the parse have a way around a shortage: the first of the allocations
// from three quarters in that fails the command is taken.)
TEST_F(ApplianceKinds, MemoryThatRunsOutInTheParseIsNoMemory)
{
    std::string items;
    for (int i = 0; i < 2000; ++i)
        items += "<item><attrs name='n'>" + std::to_string(i) + "</attrs></item>";
    PeerOptions o = quick();
    o.max_connections = 40;
    Peer peer(answer(passed(items)), o);
    AuthInfo a = auth();
    const long before = mempool_alloc_count();
    {
        ptrarray_t *out = nullptr;
        ASSERT_EQ(jv_api_stats_any("127.0.0.1", peer.port(), &a, "<stats/>", &out), JV_API_SUCCESS);
        array_ptr owned(out);
        EXPECT_EQ(jv_api_last_kind(), QN_KIND_PASSED);
    }
    const long made = mempool_alloc_count() - before;
    jv_api_error_t rc = JV_API_SUCCESS;
    for (long n = made * 3 / 4; rc == JV_API_SUCCESS && n < made * 3 / 4 + 30; ++n) {
        ptrarray_t *out = nullptr;
        mempool_fail_at(n);
        rc = jv_api_stats_any("127.0.0.1", peer.port(), &a, "<stats/>", &out);
        mempool_fail_at(0);
        array_ptr owned(out);
    }
    EXPECT_EQ(rc, JV_API_ERROR);
    EXPECT_EQ(jv_api_last_kind(), QN_KIND_NO_MEMORY);
}

// Several hosts at once: each host's outcome with its own kind, reason or
// value, in host order.
TEST_F(ApplianceKinds, MultiHostOutcomesGiveEachHostItsKind)
{
    Peer good(answer(passed("<value>v1</value>")), quick());
    Peer empty(answer(passed()), quick());
    Peer failing(answer(admin_reply("<results status='failed' reason='no such key'/>")), quick());
    Peer refusing(answer(admin_reply("", 401)), quick());
    Peer impostor(answer(passed("<value>x</value>")), qn_test::with_tls(quick(), true));
    AuthInfo a = auth();
    array_ptr hosts(ptrarray_new(delete_table));
    const uint16_t down = closed_port();
    for (uint16_t port : {good.port(), empty.port(), failing.port(), down, refusing.port()})
        ptrarray_append(hosts.get(), host_item("127.0.0.1", port, &a));
    strtab_t *tls = host_item("127.0.0.1", impostor.port(), &a);
    strtab_add_num(tls, "transport", JV_API_TRANSPORT_HTTPS);
    ptrarray_append(hosts.get(), tls);
    strtab_t *odd = host_item("127.0.0.1", down, &a);
    strtab_add_num(odd, "transport", 7);
    ptrarray_append(hosts.get(), odd);

    ptrarray_t *outcomes = nullptr;
    ASSERT_EQ(jv_api_show_multi_outcomes(hosts.get(), "k", &outcomes, 3), JV_API_SUCCESS);
    array_ptr owned(outcomes);
    ASSERT_NE(outcomes, nullptr);
    const struct {
        uint16_t port;
        qn_kind_t kind;
        const char *value;
        const char *reason;
    } want[] = {
        {good.port(), QN_KIND_PASSED, "v1", nullptr},
        {empty.port(), QN_KIND_PASSED, "", nullptr},
        {failing.port(), QN_KIND_API, nullptr, "no such key"},
        {down, QN_KIND_CONNECT, nullptr, "Cannot establish connection to Jorvelle"},
        {refusing.port(), QN_KIND_AUTH, nullptr, "Invalid Jorvelle user name and/or password"},
        {impostor.port(), QN_KIND_CERTIFICATE, nullptr, "Cannot establish connection to Jorvelle"},
        {down, QN_KIND_INVALID, nullptr, "Unknown error"},
    };
    ASSERT_EQ(ptrarray_size(outcomes), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < ptrarray_size(outcomes); ++i) {
        SCOPED_TRACE(i);
        auto *o = static_cast<strtab_t *>(ptrarray_get(outcomes, i));
        EXPECT_STREQ(strtab_get(o, "host"), "127.0.0.1");
        EXPECT_EQ(strtab_get_num(o, "port"), want[i].port);
        EXPECT_EQ(strtab_get_num(o, "kind"), want[i].kind)
            << qn_kind_name(static_cast<qn_kind_t>(strtab_get_num(o, "kind")));
        EXPECT_EQ(text(strtab_get(o, "value")), text(want[i].value));
        EXPECT_EQ(text(strtab_get(o, "reason")), text(want[i].reason));
    }
    EXPECT_EQ(impostor.request(0), "");  // the credentials never went out

    EXPECT_EQ(jv_api_show_multi_outcomes(nullptr, "k", &outcomes, 1), JV_API_ERROR);
    EXPECT_EQ(outcomes, nullptr);
    EXPECT_EQ(jv_api_show_multi_outcomes(hosts.get(), "k", nullptr, 1), JV_API_ERROR);
}

// The statistics query over several hosts gives each entry its kind.
TEST_F(ApplianceKinds, MultiHostStatisticsEntriesHaveTheirKind)
{
    Peer good(answer(passed("<attrs name='hits'>10</attrs>")), quick());
    Peer sick(answer(admin_reply("<results status='failed'/>")), quick());
    Peer cut(answer(passed("<attrs name='hits'>10</attrs>").substr(0, 90)), quick());
    AuthInfo a = auth();
    array_ptr hosts(ptrarray_new(delete_table));
    ptrarray_append(hosts.get(), host_item("127.0.0.1", good.port(), &a, "up"));
    ptrarray_append(hosts.get(), host_item("127.0.0.1", sick.port(), &a, "sick"));
    ptrarray_append(hosts.get(), host_item("127.0.0.1", closed_port(), &a, "down"));
    ptrarray_append(hosts.get(), host_item("127.0.0.1", cut.port(), &a, "cut"));
    array_ptr out(jv_api_stats_any_multi(hosts.get(), "<stats/>", 2));
    ASSERT_NE(out, nullptr);
    const struct {
        const char *status;
        qn_kind_t kind;
    } want[] = {
        {"OK", QN_KIND_PASSED},
        {"streaming stats failed", QN_KIND_API},
        {"Cannot establish connection to Jorvelle", QN_KIND_CONNECT},
        {"Cannot parse xml result from Jorvelle", QN_KIND_CONNECTION_LOST},
    };
    ASSERT_EQ(ptrarray_size(out.get()), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < ptrarray_size(out.get()); ++i) {
        SCOPED_TRACE(i);
        auto *e = static_cast<strtab_t *>(ptrarray_get(out.get(), i));
        EXPECT_STREQ(strtab_get(e, "status"), want[i].status);
        EXPECT_EQ(strtab_get_num(e, "kind"), want[i].kind)
            << qn_kind_name(static_cast<qn_kind_t>(strtab_get_num(e, "kind")));
    }
}

}  // namespace
