// quilan-serve's stop on SIGTERM, SIGINT and SIGHUP: calls queued for the
// worker get the busy answer at once instead of running, the call in
// flight is answered whole, and the process ends well within the grace
// period, over both protocols; an answer that nobody reads is cut when the
// grace period ends, and not before.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "serve_client.h"

namespace {

using namespace qn_test;
using namespace serve_client;

const std::string kFullList = raw_post(kDorvanPath, api_doc("<volume-list/>"), "");

struct StopCase {
    const char *name;
    int signal;
};

// What a stop left on the clients' connections.
struct stopped {
    std::vector<std::string> got;  // what came on each, until it closed
    bool exited = false;           // within the grace period and a second
    int64_t exit_ms = 0;           // from the signal
};

// Once the first answer has begun on one of fds, sends the signal, reads
// every connection until it closes and waits for the exit; closes fds.
stopped signal_once_answering(const qn_test::Serve &s, std::vector<int> &fds, int signal,
                              int grace_s)
{
    stopped r;
    std::vector<pollfd> any;
    for (int fd : fds)
        any.push_back({fd, POLLIN, 0});
    EXPECT_GT(poll(any.data(), any.size(), 10000), 0) << "no answer began";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int64_t sent = now_ms();
    EXPECT_EQ(kill(s.pid(), signal), 0);
    r.got = read_all(fds, sent + 10000);
    r.exited = wait_exited(s.pid(), (grace_s + 1) * 1000);
    r.exit_ms = now_ms() - sent;
    close_all(fds);
    return r;
}

class ServeStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ServeStop, QueuedCallsAreRefusedAndTheCallsInFlightAnsweredWhole)
{
    // One worker and full lists of some tens of milliseconds each: most of
    // the calls wait in the queue when the signal comes.
    constexpr int kCalls = 40, kGraceS = 2;
    qn_test::Serve s({"--workers", "1", "--loops", "2", "--populate", kSanitized ? "5000" : "50000",
                      "--grace-period", std::to_string(kGraceS)});
    ASSERT_GT(s.port("http"), 0) << s.ports_line();
    std::vector<int> fds;
    for (int i = 0; i < kCalls; ++i) {
        fds.push_back(connect_to(s.port("http")));
        ASSERT_GE(fds.back(), 0);
        ASSERT_TRUE(send_all(fds.back(), kFullList));
    }
    // The worker goes on to the next call, the rest wait.
    const stopped st = signal_once_answering(s, fds, GetParam().signal, kGraceS);
    const std::vector<std::string> &got = st.got;
    const bool exited = st.exited;
    const int64_t exit_ms = st.exit_ms;

    int whole = 0, busy = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        http_answer a = parse_answer(got[i]);
        // Answers begun before the signal could not say that they close.
        if (a.status == 200 && a.whole && a.body.find("</quilan>") == a.body.size() - 9)
            ++whole;
        else if (a.status == 503 && a.whole && a.closes())
            ++busy;
        else
            ADD_FAILURE() << "call " << i << ": neither whole nor refused, " << got[i].size()
                          << " bytes: " << got[i].substr(0, 300);
    }
    EXPECT_GE(whole, 1);
    EXPECT_GE(busy, kCalls / 2) << "the queue ran instead of being refused";
    EXPECT_TRUE(exited) << "still running " << exit_ms << " ms after the signal";
    EXPECT_LT(exit_ms, (kGraceS + 1) * 1000);
    EXPECT_EQ(s.stop(), 0) << s.stderr_text();
    EXPECT_NE(s.stderr_text().find("quilan-serve: stopped\n"), std::string::npos);
    std::printf("%s: %d answered whole, %d refused busy, exit %lld ms after the signal\n",
                GetParam().name, whole, busy, static_cast<long long>(exit_ms));
}

INSTANTIATE_TEST_SUITE_P(Signals, ServeStop,
                         ::testing::Values(StopCase{"SIGTERM", SIGTERM}, StopCase{"SIGINT", SIGINT},
                                           StopCase{"SIGHUP", SIGHUP}),
                         [](const ::testing::TestParamInfo<StopCase> &p) {
                             return std::string(p.param.name);
                         });

// A whole session-protocol reply or its busy status line: true for either.
bool qlp_whole_or_busy(const std::string &got, bool *whole)
{
    *whole = false;
    if (got == "BRELIX-D/1.0 503\r\n")
        return true;
    const std::string head = "BRELIX-D/1.0 200\r\nContent-length: ";
    const size_t end = got.find("\r\n\r\n");
    if (got.compare(0, head.size(), head) != 0 || end == std::string::npos)
        return false;
    const size_t length = std::strtoul(got.c_str() + head.size(), nullptr, 10);
    *whole = got.size() == end + 4 + length && got.compare(got.size() - 9, 9, "</quilan>") == 0;
    return *whole;
}

TEST(ServeStopQueue, SixtyQueuedFullListsOverBothProtocolsAreAnsweredWholeOrBusy)
{
    constexpr int kCalls = 60, kGraceS = 2;
    qn_test::Serve s({"--workers", "2", "--populate", kSanitized ? "5000" : "100000",
                      "--grace-period", std::to_string(kGraceS)});
    ASSERT_GT(s.port("qlp"), 0) << s.ports_line();
    const std::string doc = api_doc("<volume-list/>");
    const std::string qlp_call = "BRELIX-D/1.0\r\nUser: admin\r\nPassword: s3cret\r\n"
                                 "Content-length: " +
                                 std::to_string(doc.size()) + "\r\n\r\n" + doc;
    std::vector<int> fds;
    for (int i = 0; i < kCalls; ++i) {
        const bool qlp = i % 2 == 1;
        fds.push_back(connect_to(s.port(qlp ? "qlp" : "http")));
        ASSERT_GE(fds.back(), 0);
        ASSERT_TRUE(send_all(fds.back(), qlp ? qlp_call : kFullList));
    }
    const stopped st = signal_once_answering(s, fds, SIGTERM, kGraceS);
    const std::vector<std::string> &got = st.got;
    const bool exited = st.exited;
    const int64_t exit_ms = st.exit_ms;

    int whole = 0, busy = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        bool complete = false;
        bool fine;
        if (i % 2 == 1) {
            fine = qlp_whole_or_busy(got[i], &complete);
        } else {
            http_answer a = parse_answer(got[i]);
            complete = a.status == 200 && a.whole && a.body.find("</quilan>") == a.body.size() - 9;
            fine = complete || (a.status == 503 && a.whole && a.closes());
        }
        if (!fine)
            ADD_FAILURE() << "call " << i << ": neither whole nor refused, " << got[i].size()
                          << " bytes: " << got[i].substr(0, 200);
        whole += fine && complete;
        busy += fine && !complete;
    }
    EXPECT_GE(whole, 1);
    EXPECT_GE(busy, kCalls / 2);
    EXPECT_TRUE(exited) << "still running " << exit_ms << " ms after the signal";
    EXPECT_LT(exit_ms, (kGraceS + 1) * 1000);
    EXPECT_EQ(s.stop(), 0) << s.stderr_text();
    std::printf("%d calls: %d answered whole, %d refused busy, exit %lld ms after SIGTERM\n",
                kCalls, whole, busy, static_cast<long long>(exit_ms));
}

TEST(ServeStopGrace, AnAnswerNobodyReadsIsCutWhenTheGracePeriodEnds)
{
    qn_test::Serve s({"--populate", "4000", "--grace-period", "1"});
    ASSERT_GT(s.port("http"), 0) << s.ports_line();
    // About 7.5 MB, of which the small receive buffer takes little.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 16 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port("http")));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    std::string lists;
    for (int i = 0; i < 20; ++i)
        lists += "<volume-list/>";
    ASSERT_TRUE(send_all(fd, raw_post(kDorvanPath, api_doc(lists), "")));
    pollfd started{fd, POLLIN, 0};
    ASSERT_EQ(poll(&started, 1, 10000), 1);

    const int64_t sent = now_ms();
    ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
    const bool exited = wait_exited(s.pid(), 3000);
    const int64_t exit_ms = now_ms() - sent;
    std::vector<std::string> got = read_all({fd}, now_ms() + 5000);
    close(fd);
    EXPECT_TRUE(exited);
    // The answer had its grace period, and no more.
    EXPECT_GE(exit_ms, 900);
    EXPECT_LT(exit_ms, 2000);
    http_answer answer = parse_answer(got[0]);
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(answer.whole);
    EXPECT_EQ(s.stop(), 0) << s.stderr_text();
}

}  // namespace
