// Load: quilan-invoke drives quilan-serve with 32 concurrent clients over
// HTTP with keep-alive and over the session protocol. No call may fail, and
// after a warm-up the server's resident memory grows by no more than a
// small bound in at least one of two measured rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <string>
#include <vector>

#include "platform/sanitizer.h"
#include "support/serve.h"

namespace {

using namespace qn_test;

constexpr bool kSanitized = QN_ASAN || QN_TSAN;

// 80,000 calls per measured round: a leak of 10 bytes a call (or of one block per
// session-protocol connection) exceeds this bound.
constexpr long kCalls = 20000;
constexpr long kWarmupCalls = 5000;
constexpr long kRssBoundKb = 768;

struct Load {
    const char *name;
    std::vector<std::string> transport;  // options naming the transport
    const char *listener;
};

RunResult drive(const Serve &s, const Load &l, long calls, const char *api)
{
    std::vector<std::string> argv = {
        invoke_binary(), "-u", kAdminUser, "-T", "10", "-p", std::to_string(s.port(l.listener))};
    argv.insert(argv.end(), l.transport.begin(), l.transport.end());
    argv.insert(argv.end(),
                {"--concurrency", "32", "--repeat", std::to_string(calls), "127.0.0.1", api});
    return run(argv, {std::string("QUILAN_PASSWORD=") + kAdminPassword}, 120000);
}

TEST(Load, ConcurrentCallsWithoutFailuresOrGrowth)
{
    // One worker per client: a kept connection holds its worker.
    Serve s({"--workers", "40", "--queue", "64"});
    ASSERT_TRUE(s.ok()) << s.stderr_text();
    const Load loads[] = {
        {"http keep-alive", {"-t", "http", "-s", "truvo", "-k"}, "http"},
        {"qlp", {"-t", "qlp"}, "qlp"},
    };
    for (const Load &l : loads) {
        SCOPED_TRACE(l.name);
        for (const char *api : {"server-version", "volume-list"}) {
            RunResult warm = drive(s, l, kWarmupCalls, api);
            ASSERT_EQ(warm.status, 0) << warm.out << warm.err;
        }
    }
    // Two measured rounds: a leak grows the server in both, while memory
    // that a thread takes the first time it meets a kind of call (which
    // thread meets which depends on the machine's load) grows it in one.
    long growth[2] = {0, 0};
    for (long &grown : growth) {
        const long before = s.rss_kb();
        ASSERT_GT(before, 0);
        for (const Load &l : loads) {
            SCOPED_TRACE(l.name);
            for (const char *api : {"server-version", "volume-list"}) {
                RunResult r = drive(s, l, kCalls, api);
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                EXPECT_NE(r.out.find("calls " + std::to_string(kCalls) + "  failed 0  threads 32"),
                          std::string::npos)
                    << r.out << r.err;
            }
        }
        const long after = s.rss_kb();
        grown = after - before;
        std::printf("quilan-serve VmRSS: %ld kB before the round, %ld kB after it\n", before,
                    after);
    }
    RecordProperty("server_rss_growth_kb_first", static_cast<int>(growth[0]));
    RecordProperty("server_rss_growth_kb_second", static_cast<int>(growth[1]));
    // The sanitizer's allocator keeps freed memory in quarantine, so the
    // resident size says nothing about leaks there; its leak check at the
    // server's exit (the stop status below) does.
    if (!kSanitized) {
        EXPECT_LE(std::min(growth[0], growth[1]), kRssBoundKb)
            << "VmRSS grew by " << growth[0] << " and " << growth[1] << " kB";
    }
    EXPECT_EQ(s.stop(), 0) << s.stderr_text();
}

}  // namespace
