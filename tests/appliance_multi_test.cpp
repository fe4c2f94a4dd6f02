// Multi-host runs: workers really run at once, each host's failure and time
// budget stays its own, and the HTTP/1.0 request on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appliance_fake.h"
#include "support/clock.h"
#include "support/replies.h"

using namespace appliance_fake;

namespace {

// Lets every peer answer only once all of them hold their request.
struct barrier {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    const int expected;
    explicit barrier(int n) : expected(n) {}
    // An arrival wakes the waiters, and the last one finds the condition already true: with 3
    // expected, the third raises arrived to 3 and returns true without sleeping. False means 3
    // seconds went by first. The count never drops, so a barrier serves one meeting.
    bool arrive_and_wait()
    {
        std::unique_lock<std::mutex> lock(mu);
        ++arrived;
        cv.notify_all();
        return cv.wait_for(lock, std::chrono::seconds(3), [&] { return arrived >= expected; });
    }
};

}  // namespace

TEST(ApplianceMulti, AllHostsRunAtOnceAndResultsKeepHostOrder)
{
    constexpr int kHosts = 3;
    barrier all(kHosts);
    std::vector<std::unique_ptr<qn_test::Peer>> peers;
    for (int i = 0; i < kHosts; ++i)
        peers.push_back(std::make_unique<qn_test::Peer>([&all, i](qn_test::Conn &c) {
            // A runner that waits for one host before starting the next
            // never gets past the first: that peer gives up and says nothing.
            if (c.read_request() && all.arrive_and_wait())
                c.send(passed("<value>host" + std::to_string(i) + "</value>"));
        }));

    AuthInfo a = auth();
    multi_run r;
    for (int i = 0; i < kHosts; ++i)
        // The middle host is given by name.
        r.add(host_item(i == 1 ? "localhost" : "127.0.0.1", peers[i]->port(), &a));
    r.run("<reboot/>", 5);
    ASSERT_NE(r.ctxs, nullptr);
    for (int i = 0; i < kHosts; ++i) {
        EXPECT_EQ(r.code(i), JV_API_SUCCESS) << i;
        EXPECT_STREQ(jv_api_find_child(r.ctxs[i], "value"), ("host" + std::to_string(i)).c_str());
    }

    const std::string doc = document("<reboot/>");
    EXPECT_EQ(peers[0]->request(0), "POST /servlets/quilan.servlets.admin.XMLrequest HTTP/1.0\r\n"
                                    "Authorization: Basic " +
                                        std::string(kBasic) + "\r\nContent-Length: " +
                                        std::to_string(doc.size()) + "\r\n\r\n" + doc);
}

TEST(ApplianceMulti, EachFailureStaysWithItsHost)
{
    qn_test::Event release_silent;
    qn_test::Peer good(qn_test::Peer::reply(passed("<value>ok</value>")));
    qn_test::Peer silent([&](qn_test::Conn &c) {
        c.read_request();
        release_silent.wait(5000);
    });

    AuthInfo a = auth();
    multi_run r;
    r.add(host_item("127.0.0.1", good.port(), &a));
    r.add(host_item("127.0.0.1", closed_port(), &a));
    r.add(host_item("127.0.0.1", silent.port(), &a));
    r.add(host_item("no-such-host.invalid", good.port(), &a));
    strtab_t *odd_transport = host_item("127.0.0.1", good.port(), &a);
    strtab_add_num(odd_transport, "transport", 7);
    r.add(odd_transport);

    const int64_t start = qn_test::now_ms();
    r.run("<reboot/>", 2);
    const int64_t took_ms = qn_test::ms_since(start);
    release_silent.set();

    ASSERT_NE(r.ctxs, nullptr);
    EXPECT_EQ(r.code(0), JV_API_SUCCESS);
    EXPECT_STREQ(jv_api_find_child(r.ctxs[0], "value"), "ok");
    EXPECT_EQ(r.code(1), JV_API_TRANSPORT_ERROR);
    EXPECT_EQ(r.code(2), JV_API_VERSION_ERROR);  // no reply head within the budget
    EXPECT_EQ(ptrarray_size(r.ctxs[2]->results), 0u);
    EXPECT_EQ(r.code(3), JV_API_TRANSPORT_ERROR);
    EXPECT_EQ(r.code(4), JV_API_ERROR);
    // The silent host's 2-second read bounds the whole run.
    EXPECT_GE(took_ms, 1500);
    EXPECT_LT(took_ms, 4000);
    EXPECT_EQ(good.connections(), 1u);  // neither the odd transport nor the unknown name came
}

TEST(ApplianceMulti, ReplyStatusesMapToCodes)
{
    const struct {
        const char *what;
        std::string reply;
        jv_api_error_t code;
    } cases[] = {
        {"200", passed(), JV_API_SUCCESS},
        {"401", admin_reply("", 401), JV_API_AUTH_ERROR},
        {"404", admin_reply("", 404), JV_API_VERSION_ERROR},
        {"500", admin_reply("", 500), JV_API_VERSION_ERROR},
        {"302", admin_reply("", 302), JV_API_TRANSPORT_ERROR},
        {"closed before status line", "", JV_API_VERSION_ERROR},
        {"malformed body",
         qn_test::http_head("", qn_test::kHttp10Ok) + "<quilan><results status='passed'>",
         JV_API_PARSE_ERROR},
    };
    std::vector<std::unique_ptr<qn_test::Peer>> peers;
    AuthInfo a = auth();
    multi_run r;
    for (const auto &c : cases) {
        peers.push_back(std::make_unique<qn_test::Peer>(qn_test::Peer::reply(c.reply)));
        r.add(host_item("127.0.0.1", peers.back()->port(), &a));
    }
    r.run("<reboot/>", 3);
    ASSERT_NE(r.ctxs, nullptr);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(r.code(i), cases[i].code) << cases[i].what;
}

TEST(ApplianceMulti, ZeroBudgetTimesOutAfterConnectingWithoutSending)
{
    qn_test::Peer peer([](qn_test::Conn &c) { c.read_to_eof(); });
    AuthInfo a = auth();
    multi_run r;
    r.add(host_item("127.0.0.1", peer.port(), &a));
    r.run("<reboot/>", 0);
    ASSERT_NE(r.ctxs, nullptr);
    EXPECT_EQ(r.code(0), JV_API_TIMEOUT_ERROR);
    EXPECT_EQ(peer.connections(), 1u);  // it did connect
    EXPECT_EQ(peer.request(0), "");
}

TEST(ApplianceMulti, EmptyMissingAndNullHosts)
{
    multi_run empty;
    empty.run("<reboot/>", 1);
    // An empty host array still gives a result array, which the destructor frees, while a null
    // host array gives null.
    EXPECT_NE(empty.ctxs, nullptr);
    EXPECT_EQ(empty.n, 0u);

    EXPECT_EQ(xml_run_multi(nullptr, "<reboot/>", 1), nullptr);

    multi_run missing;  // an array entry without a description
    ptrarray_append(missing.hosts.get(), nullptr);
    missing.run("<reboot/>", 1);
    ASSERT_NE(missing.ctxs, nullptr);
    EXPECT_EQ(missing.code(0), JV_API_ERROR);

    EXPECT_EQ(xml_run_thread(nullptr), -1);
}

TEST(ApplianceMulti, UnjoinableWorkerOutlivesTheCallersData)
{
    qn_test::Event answer;
    qn_test::Peer peer([&](qn_test::Conn &c) {
        if (c.read_request() && answer.wait(3000))
            c.send(passed("<value>late</value>"));
    });
    const long jobs_before = jv_live_jobs();

    // Heap copies, unlike the static texts of auth(), so a worker still using the caller's
    // pointers would read freed memory.
    auto *a = new AuthInfo{mempool_strdup(mempool_default(), kUser),
                           mempool_strdup(mempool_default(), kPass), nullptr};
    auto body = std::make_unique<std::string>("<reboot/>");
    auto r = std::make_unique<multi_run>();
    r->add(host_item("127.0.0.1", peer.port(), a));
    // The hook is global and reports failure without joining; thread_join must be back right after
    // the run, or later runs would lose their workers too.
    jv_thread_join = [](thread_t *, long, void **) { return static_cast<int>(THREAD_FAILED); };
    r->run(body->c_str(), 3);
    jv_thread_join = thread_join;
    ASSERT_NE(r->ctxs, nullptr);
    EXPECT_EQ(r->code(0), JV_API_ERROR);

    // Everything the caller handed in goes away while the worker still runs.
    r.reset();
    body.reset();
    mempool_free(mempool_default(), a->username);
    mempool_free(mempool_default(), a->password);
    delete a;
    answer.set();

    // The worker finishes on its own copies and releases its job.
    for (int i = 0; i < 300 && jv_live_jobs() != jobs_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above gives up after 300 waits of 10 ms, about 3 seconds, so a job that is never
    // released fails here instead of hanging.
    EXPECT_EQ(jv_live_jobs(), jobs_before);
    const std::string req = peer.request(0);
    EXPECT_EQ(command_of(req), "<reboot/>");
    EXPECT_NE(req.find(std::string("Authorization: Basic ") + kBasic), std::string::npos);
}
