// Multi-host runs over thousands of hosts: every host is driven at once on
// at most one thread per processor, whatever the number of hosts, and each
// still gets its own outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sched.h>
#include <string>
#include <thread>

#include "appliance_fake.h"
#include "support/child.h"
#include "support/fanout_peer.h"

using namespace appliance_fake;

namespace {

int processors()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The most threads the process had while a run went on.
struct ThreadWatch {
    std::atomic<bool> stop{false};
    std::atomic<int> most{0};
    std::thread t{[this] {
        while (!stop.load()) {
            const int n = qn_test::thread_count();
            if (n > most.load())
                most.store(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }};
    ~ThreadWatch()
    {
        stop.store(true);
        t.join();
    }
};

const std::string kDoc = "<?xml version='1.0'?><quilan><results status='passed'>"
                         "<value>v</value></results></quilan>";

TEST(ApplianceFanout, ThousandsOfHostsOnAFewThreads)
{
    constexpr int kHosts = 3000;
    qn_test::raise_open_files(2 * kHosts + 64);
    for (const int delay_ms : {100, -1}) {
        SCOPED_TRACE(delay_ms);
        const std::string reply =
            "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kDoc.size()) + "\r\n\r\n" + kDoc;
        qn_test::FanoutPeer peer(reply, delay_ms, kHosts, 5000);
        AuthInfo a = auth();
        multi_run r;
        for (int i = 0; i < kHosts; ++i)
            r.add(host_item("127.0.0.1", peer.port(), &a));
        const int before = qn_test::thread_count();
        const auto t0 = std::chrono::steady_clock::now();
        {
            ThreadWatch watch;
            // A host that never answers uses up its budget of one second;
            // the answering ones get more, as a budget counts whole seconds.
            r.run("<show/>", delay_ms < 0 ? 1 : 5);
            // The watcher itself is one of the threads.
            EXPECT_LE(watch.most.load() - before - 1, processors());
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        ASSERT_NE(r.ctxs, nullptr);
        // A host that never answers times out: its reply head did not come
        // within the budget's wait (an incompatible appliance), or, on a
        // busy machine, the budget's whole seconds were spent by the time
        // it was connected.
        int expected = 0;
        for (int i = 0; i < kHosts; ++i) {
            const jv_api_error_t code = r.code(i);
            expected += delay_ms < 0
                            ? (code == JV_API_VERSION_ERROR || code == JV_API_TIMEOUT_ERROR) &&
                                  r.ctxs[i]->run_kind == QN_KIND_TIMED_OUT
                            : code == JV_API_SUCCESS && r.ctxs[i]->run_kind == QN_KIND_PASSED;
        }
        EXPECT_EQ(expected, kHosts) << r.code(0) << " " << r.ctxs[0]->run_kind;
        // All at once: about one host's time, not one after another.
        EXPECT_LT(ms, 3000.0);
    }
}

}  // namespace
