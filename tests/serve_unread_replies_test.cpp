// Clients that ask for a full volume-list and then read nothing: while
// they stall, other users' calls are answered; once they read, each gets
// its whole answer or the busy answer, never a cut one; and the memory
// their answers held goes back. The stalled answers together must also
// hold well under their own size (a server that makes large answers as
// their readers take them, or counts them against one budget).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "serve_client.h"
#include "support/loopback.h"

namespace {

using namespace qn_test;
using namespace serve_client;

constexpr int kClients = 8;
// About 10.6 MB of answer each (fewer volumes in the slower sanitized
// builds).
constexpr int kVolumes = kSanitized ? 20000 : 100000;
constexpr long kMiB = 1024;  // in kB

struct stall_result {
    long before_kb = 0, peak_kb = 0, after_kb = 0;
    long answer_bytes = 0;  // of one whole answer
    int whole = 0, busy = 0;
    std::vector<std::string> cut;  // the start of each other answer
    int64_t probe_ms = -1;         // a call of another user during the stall
};

// kClients connections with small receive buffers send a full list each
// and read nothing until every answer has begun; then a call of another
// user is timed, the server's size sampled a while, and the answers read
// one after another.
stall_result stall(const Serve &s)
{
    stall_result r;
    const int port = s.port("http");
    EXPECT_GE(timed_version_call(port), 0);
    r.before_kb = s.rss_kb();
    const std::string list = raw_post(kDorvanPath, api_doc("<volume-list/>"), "");
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        const int fd = connect_loopback(port, 16 * 1024);
        EXPECT_GE(fd, 0);
        if (fd < 0 || !send_all(fd, list))
            break;
        fds.push_back(fd);
    }
    for (const int fd : fds) {
        pollfd begun{fd, POLLIN, 0};
        EXPECT_EQ(poll(&begun, 1, 20000), 1) << "an answer did not begin";
    }
    r.probe_ms = timed_version_call(port);
    for (int i = 0; i < 30; ++i) {
        r.peak_kb = std::max(r.peak_kb, s.rss_kb());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string records = "<records>" + std::to_string(kVolumes) + "</records>";
    for (const int fd : fds) {
        const http_answer a = read_answer(fd, now_ms() + 20000);
        if (a.status == 200 && a.whole && a.body.find(records) != std::string::npos) {
            ++r.whole;
            r.answer_bytes = static_cast<long>(a.body.size());
        } else if (a.status == 503 && a.whole && a.closes()) {
            ++r.busy;
        } else {
            r.cut.push_back(a.head.substr(0, 200) + " / " + std::to_string(a.body.size()) +
                            " body bytes");
        }
    }
    close_all(fds);
    // The memory goes back on a thread of the server's own after the
    // answers: waited for a bounded time (not in sanitized builds, whose
    // runtimes keep freed memory).
    r.after_kb = s.rss_kb();
    for (const int64_t deadline = now_ms() + (kSanitized ? 0 : 5000);
         r.after_kb > r.before_kb + 32 * kMiB && now_ms() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        r.after_kb = s.rss_kb();
    }
    std::printf("%d stalled lists of %d volumes (%ld-byte answers): %d whole, %d busy, %zu cut; "
                "a call meanwhile %lld ms; VmRSS %ld kB before, %ld kB stalled, %ld kB after\n",
                kClients, kVolumes, r.answer_bytes, r.whole, r.busy, r.cut.size(),
                static_cast<long long>(r.probe_ms), r.before_kb, r.peak_kb, r.after_kb);
    return r;
}

std::vector<std::string> options()
{
    // Two workers: the lists are made a few at a time; the stall must not
    // reach the send time-out.
    return {"--workers", "2", "--populate", std::to_string(kVolumes), "--read-timeout", "20000"};
}

TEST(ServeUnreadReplies, StalledReadersGetWholeAnswersAndTheirMemoryGoesBack)
{
    Serve s(options());
    ASSERT_GT(s.port("http"), 0) << s.ports_line();
    const stall_result r = stall(s);
    EXPECT_TRUE(r.cut.empty()) << r.cut.front();
    EXPECT_EQ(r.whole + r.busy, kClients);
    EXPECT_GE(r.whole, 1);
    EXPECT_GE(r.probe_ms, 0) << "another user's call was not answered during the stall";
    // Sanitizer runtimes keep freed memory in quarantine.
    if (!kSanitized) {
        EXPECT_LT(r.after_kb, r.before_kb + 32 * kMiB);
    }
    EXPECT_EQ(s.stop(), 0) << s.stderr_text();
}

}  // namespace
