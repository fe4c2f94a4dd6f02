// Read-only users sending the costliest start tag the attribute limit lets
// through, over and over on kept connections, do not delay other users:
// the tags are parsed on the workers, never on the one loop that owns
// every connection, so server-version calls on that loop stay quick.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "serve_client.h"
#include "support/tags.h"

namespace {

using namespace qn_test;
using namespace serve_client;

constexpr int kAttackers = 4;
constexpr int kAttributes = 4096;       // the server's default limit
constexpr size_t kBodyBytes = 1 << 20;  // and its largest body
constexpr int64_t kProbeBoundMs = 150;
constexpr int64_t kProbeSpanMs = 2000;

// "reader:r3ad", the fixture's read-only user.
const std::string kReaderAuth = "Authorization: Basic cmVhZGVyOnIzYWQ=\r\n";

std::string reader_post(const std::string &doc)
{
    return "POST " + std::string(kTruvoPath) + " HTTP/1.1\r\nHost: x\r\n" + kReaderAuth +
           "Content-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc;
}

TEST(ServeWorstTag, ReadOnlyUsersSendingTheWorstTagDoNotDelayOthers)
{
    qn_test::Serve s({"--loops", "1", "--workers", "2", "--read-timeout", "20000"});
    const int port = s.port("http");
    ASSERT_GT(port, 0) << s.ports_line();
    size_t name_length = 0;
    const std::string request =
        reader_post(worst_tag_request(kBodyBytes, kAttributes, &name_length));

    // Alone first: the tag is within the limit and costs the server long
    // enough for a loop that parsed it to show.
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    int64_t start = now_ms();
    ASSERT_TRUE(send_all(fd, request));
    http_answer alone = read_answer(fd, start + 20000);
    const int64_t alone_ms = now_ms() - start;
    close(fd);
    ASSERT_EQ(alone.status, 200);
    EXPECT_NE(alone.body.find("status=\"passed\""), std::string::npos) << alone.body;
    EXPECT_GT(alone_ms, 2 * kProbeBoundMs) << "the tag is too cheap to show a stall";

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, failed{0};
    std::vector<std::thread> attackers;
    for (int i = 0; i < kAttackers; ++i)
        attackers.emplace_back([&] {
            const int c = connect_to(port);
            while (c >= 0 && !stop.load()) {
                const int64_t t0 = now_ms();
                if (!send_all(c, request) || read_answer(c, t0 + 20000).status != 200) {
                    ++failed;
                    break;
                }
                ++answered;
            }
            if (c >= 0)
                close(c);
        });
    int probes = 0, unanswered = 0;
    int64_t slowest = 0;
    for (const int64_t end = now_ms() + kProbeSpanMs; now_ms() < end;) {
        const int64_t took = timed_version_call(port);
        if (took < 0)
            ++unanswered;
        slowest = std::max(slowest, took);
        ++probes;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    for (std::thread &t : attackers)
        t.join();
    std::printf("worst tag (%d attributes, names of %zu bytes): %lld ms alone; %d answered "
                "beside %d probes, slowest %lld ms\n",
                kAttributes, name_length, static_cast<long long>(alone_ms), answered.load(), probes,
                static_cast<long long>(slowest));
    EXPECT_EQ(failed, 0);
    EXPECT_GE(answered, kAttackers);
    EXPECT_GE(probes, 5);
    EXPECT_EQ(unanswered, 0);
    EXPECT_LT(slowest, kProbeBoundMs) << "the loop stalled";
    EXPECT_EQ(s.stop(), 0) << s.stderr_text();
}

}  // namespace
