// Limits of appliance runs: the run deadline ends single-host and
// multi-host runs however slowly an appliance answers, the largest reply
// size stops what is too big, a run out of descriptors names the system
// error, and many hosts that wait on the network take about one host's
// time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "appliance_fake.h"
#include "support/child.h"
#include "support/fanout_peer.h"
#include "support/clock.h"
#include "support/replies.h"

using namespace appliance_fake;

namespace {

using qn_test::Conn;
using qn_test::ms_since;
using qn_test::now_ms;
using qn_test::Peer;

constexpr int kDeadlineMs = 300;
constexpr long kSlackMs = 700;  // sanitizer builds on a loaded machine

// Sends one byte every 50 ms until the client hangs up.
void drip(Conn &c, const std::string &bytes)
{
    for (char ch : bytes) {
        if (!c.send(std::string(1, ch)))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Peer::Script dripping()
{
    return [](Conn &c) {
        c.read_request();
        drip(c, passed("<value>v</value>"));
    };
}
Peer::Script silent()
{
    return [](Conn &c) {
        c.read_request();
        c.read_to_eof();
    };
}

// Every test leaves the module without limits.
class ApplianceLimits : public ::testing::Test {
protected:
    void TearDown() override { jv_api_set_limits(0, 0); }
};

TEST_F(ApplianceLimits, NegativeLimitsAreRefusedAndChangeNothing)
{
    ASSERT_EQ(jv_api_set_limits(kDeadlineMs, 1000), JV_API_SUCCESS);
    EXPECT_EQ(jv_api_set_limits(-1, 0), JV_API_ERROR);
    EXPECT_EQ(jv_api_set_limits(0, -1), JV_API_ERROR);
    EXPECT_EQ(jv_api.deadline_ms, kDeadlineMs);
    EXPECT_EQ(jv_api.max_reply, 1000);
}

// A single-host command that never ends on its own (a silent or a
// dripping appliance) times out at the deadline; so does a command with a
// budget far longer than the deadline.
TEST_F(ApplianceLimits, DeadlineEndsSingleHostRuns)
{
    ASSERT_EQ(jv_api_set_limits(kDeadlineMs, 0), JV_API_SUCCESS);
    struct Case {
        const char *name;
        Peer::Script script;
        bool with_budget;
    } cases[] = {
        {"silent", silent(), false},
        {"dripping", dripping(), false},
        {"dripping, 5 s budget", dripping(), true},
    };
    AuthInfo a = auth();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.script);
        char value[16] = "";
        const int64_t t0 = now_ms();
        const jv_api_error_t rc =
            c.with_budget
                ? jv_api_set_with_timeout("127.0.0.1", peer.port(), &a, "k", "v", 5)
                : jv_api_show("127.0.0.1", peer.port(), &a, "k", value, sizeof value, nullptr);
        const long ms = ms_since(t0);
        EXPECT_EQ(rc, JV_API_TIMEOUT_ERROR);
        EXPECT_GE(ms, kDeadlineMs - 5);
        EXPECT_LT(ms, kDeadlineMs + kSlackMs);
    }
}

// In a multi-host run the deadline ends the hosts that run past it, and
// the others keep their results.
TEST_F(ApplianceLimits, DeadlineEndsSlowHostsOfAMultiHostRun)
{
    ASSERT_EQ(jv_api_set_limits(kDeadlineMs, 0), JV_API_SUCCESS);
    Peer good(Peer::reply(passed("<value>good</value>")));
    Peer quiet(silent());
    Peer slow(dripping());
    AuthInfo a = auth();
    multi_run r;
    r.add(host_item("127.0.0.1", quiet.port(), &a));
    r.add(host_item("127.0.0.1", good.port(), &a));
    r.add(host_item("127.0.0.1", slow.port(), &a));
    const int64_t t0 = now_ms();
    r.run("<reboot/>", 5);
    const long ms = ms_since(t0);
    ASSERT_NE(r.ctxs, nullptr);
    EXPECT_EQ(r.ctxs[0]->api_error, JV_API_TIMEOUT_ERROR);
    EXPECT_EQ(r.ctxs[1]->api_error, JV_API_SUCCESS);
    EXPECT_STREQ(jv_api_find_child(r.ctxs[1], "value"), "good");
    EXPECT_EQ(r.ctxs[2]->api_error, JV_API_TIMEOUT_ERROR);
    EXPECT_LT(ms, kDeadlineMs + kSlackMs);
}

// A reply body over the largest size fails the run as a transport failure
// that says so, single-host and multi-host, by its announced length or as
// it arrives; one at the size passes.
TEST_F(ApplianceLimits, RepliesOverTheLargestSizeFailSayingSo)
{
    const std::string big = passed("<value>" + std::string(8192, 'v') + "</value>");
    const std::string unannounced = qn_test::http_head("", qn_test::kHttp10Ok) + body_of(big);
    const long size = static_cast<long>(body_of(big).size());
    ASSERT_EQ(jv_api_set_limits(0, 4096), JV_API_SUCCESS);
    const std::string why = "reply larger than 4096 bytes";
    AuthInfo a = auth();
    for (const std::string &reply : {big, unannounced}) {
        SCOPED_TRACE(reply.substr(0, 20));
        Peer peer(Peer::reply(reply));
        char value[16] = "";
        EXPECT_EQ(jv_api_show("127.0.0.1", peer.port(), &a, "k", value, sizeof value, nullptr),
                  JV_API_TRANSPORT_ERROR);
        ASSERT_NE(jv_api_last_detail(), nullptr);
        EXPECT_EQ(jv_api_last_detail(), why);
    }
    {
        Peer peer(Peer::reply(big));
        char *errors = nullptr;
        EXPECT_EQ(jv_api_reboot("127.0.0.1", peer.port(), &a, &errors), JV_API_TRANSPORT_ERROR);
        EXPECT_STREQ(errors, ("Cannot establish connection to Jorvelle: " + why).c_str());
        mempool_free(mempool_default(), errors);
    }
    {
        Peer one(Peer::reply(big)), two(Peer::reply(unannounced));
        multi_run r;
        r.add(host_item("127.0.0.1", one.port(), &a, "one"));
        r.add(host_item("127.0.0.1", two.port(), &a, "two"));
        array_ptr entries(jv_api_stats_any_multi(r.hosts.get(), "<stats/>", 5));
        ASSERT_NE(entries, nullptr);
        for (size_t i = 0; i < 2; ++i)
            EXPECT_STREQ(
                strtab_get(static_cast<strtab_t *>(ptrarray_get(entries.get(), i)), "status"),
                ("Cannot establish connection to Jorvelle: " + why).c_str());
    }
    ASSERT_EQ(jv_api_set_limits(0, size), JV_API_SUCCESS);
    Peer at_size(Peer::reply(big));
    char value[16] = "";
    EXPECT_EQ(jv_api_show("127.0.0.1", at_size.port(), &a, "k", value, sizeof value, nullptr),
              JV_API_SUCCESS);
    EXPECT_EQ(jv_api_last_detail(), nullptr);
}

// With no descriptor left, every run fails as a transport failure that
// names the system error, single-host, multi-host and in the statistics
// status; nothing is reported as out of memory or unknown.
TEST_F(ApplianceLimits, NoDescriptorLeftNamesTheSystemError)
{
    const uint16_t port = closed_port();
    const std::string why = std::string("no socket: ") + std::strerror(EMFILE);
    EXPECT_TRUE(qn_test::passes_in_child([&] {
        // Standard error shows what is logged; the descriptors are all taken.
        int log_pipe[2];
        if (pipe(log_pipe) != 0 || dup2(log_pipe[1], 2) < 0)
            return false;
        const rlimit lim = {64, 64};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            return false;
        while (open("/dev/null", O_RDONLY) >= 0) {}
        AuthInfo a = auth();
        bool ok = true;
        multi_run r;
        for (int i = 0; i < 3; ++i)
            r.add(host_item("127.0.0.1", port, &a, "h"));
        r.run("<reboot/>", 5);
        for (size_t i = 0; r.ctxs && i < r.n; ++i)
            ok = ok && r.ctxs[i]->api_error == JV_API_TRANSPORT_ERROR && r.ctxs[i]->parse_error &&
                 why == r.ctxs[i]->parse_error;
        array_ptr entries(jv_api_stats_any_multi(r.hosts.get(), "<stats/>", 5));
        const char *status =
            entries ? strtab_get(static_cast<strtab_t *>(ptrarray_get(entries.get(), 0)), "status")
                    : nullptr;
        ok = ok && status && "Cannot establish connection to Jorvelle: " + why == status;
        char value[16];
        ok = ok && jv_api_show("127.0.0.1", port, &a, "k", value, sizeof value, nullptr) ==
                       JV_API_TRANSPORT_ERROR;
        ok = ok && jv_api_last_detail() && why == jv_api_last_detail();
        std::fflush(stderr);
        char logged[4096] = {0};
        fcntl(log_pipe[0], F_SETFL, O_NONBLOCK);
        (void)!read(log_pipe[0], logged, sizeof logged - 1);
        return ok && std::strstr(logged, why.c_str()) && !std::strstr(logged, "out of memory");
    }));
}

// Hosts that each answer after 100 ms take about one host's time together:
// none waits behind another.
TEST_F(ApplianceLimits, ManySlowHostsTakeAboutOneHostsTime)
{
    const int n = static_cast<int>(std::clamp(8L * sysconf(_SC_NPROCESSORS_ONLN), 40L, 200L));
    qn_test::raise_open_files(3 * n + 64);
    const std::string doc =
        "<?xml version='1.0'?><quilan><results status='passed'><value>v</value></results></quilan>";
    qn_test::FanoutPeer peer(qn_test::http_reply(doc, "", qn_test::kHttp10Ok), 100, n);
    AuthInfo a = auth();
    multi_run r;
    for (int i = 0; i < n; ++i)
        r.add(host_item("127.0.0.1", peer.port(), &a));
    const int64_t t0 = now_ms();
    r.run("<reboot/>", 5);
    const long ms = ms_since(t0);
    ASSERT_NE(r.ctxs, nullptr);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(r.ctxs[i]->api_error, JV_API_SUCCESS) << i;
    EXPECT_GE(ms, 100);
    // Hosts run one after another would take n times 100 ms.
    EXPECT_LT(ms, 100 + kSlackMs) << n << " hosts";
    EXPECT_TRUE(peer.wait_done());
    EXPECT_EQ(peer.answered(), n);
}

}  // namespace
