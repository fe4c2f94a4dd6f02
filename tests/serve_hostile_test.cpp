// quilan-serve against hostile clients: half-open and silent connections,
// a flood of connections beyond its workers and queue, headers dribbled a
// byte at a time, garbage and oversized bodies. It must stay up, answer the
// well-behaved clients meanwhile, and not grow its memory round after round.
#include <gtest/gtest.h>

#include <cstdio>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/sanitizer.h"
#include "support/serve.h"
#include "support/serve_requests.h"

namespace {

using namespace qn_test;

constexpr bool kSanitized = QN_ASAN || QN_TSAN;

// The status line's code of an HTTP answer, 0 when there is none.
int status_of(const std::string &reply)
{
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.size() < 12)
        return 0;
    return std::atoi(reply.c_str() + 9);
}

// A well-behaved call: a whole request with Connection: close.
bool good_call_served(int port)
{
    std::string reply = send_and_read(
        port, raw_post(kDorvanPath, api_doc("<server-version/>"), "Connection: close\r\n"));
    return status_of(reply) == 200 && reply.find("<results status=\"passed\"") != std::string::npos;
}

// Waits at most timeout_ms for the peer to close fd; what it sent by then.
// *closed tells whether it did close.
std::string read_until_closed(int fd, int timeout_ms, bool *closed)
{
    std::string got;
    const int64_t deadline = now_ms() + timeout_ms;
    *closed = false;
    while (now_ms() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline - now_ms())) <= 0)
            break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            *closed = true;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST(ServeHostile, HalfOpenAndSilentConnectionsEndWhileOthersAreServed)
{
    Serve s({"--workers", "3", "--queue", "4", "--read-timeout", "400", "--idle-timeout", "400"});
    const int http = s.port("http"), qlp = s.port("qlp"), https = s.port("https");
    ASSERT_GT(http, 0) << s.ports_line();
    const std::string doc = api_doc("<server-version/>");
    const std::string request = raw_post(kDorvanPath, doc, "");
    // The start of a TLS record carrying a hello, never finished.
    const std::string hello_start("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    const std::string session = qlp_request("admin", "s3cret", doc);
    struct Case {
        const char *what;
        int port;
        std::string sent;  // bytes sent before the client stops
        bool shut_write;   // then shuts its writing side (half-open) or goes silent
        int want_status;   // HTTP status expected, 0: a plain close or a session status
    } cases[] = {
        {"silent, never sends", http, "", false, 0},
        {"silent after part of the head", http, request.substr(0, 30), false, 408},
        {"silent in the body", http, request.substr(0, request.size() - 5), false, 408},
        {"half-open in the head", http, request.substr(0, 30), true, 0},
        {"half-open in the body", http, request.substr(0, request.size() - 5), true, 0},
        {"half-open at once", http, "", true, 0},
        {"session: silent in the header", qlp, session.substr(0, 20), false, 0},
        {"session: half-open in the payload", qlp, session.substr(0, session.size() - 5), true, 0},
        {"TLS: silent, never says hello", https, "", false, 0},
        {"TLS: silent in the hello", https, hello_start, false, 0},
        {"TLS: half-open in the hello", https, hello_start, true, 0},
        {"TLS: plain text instead of a hello", https, request, false, 0},
    };
    std::vector<int> fds;
    for (const Case &c : cases) {
        int fd = connect_to(c.port);
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_TRUE(c.sent.empty() || send_all(fd, c.sent)) << c.what;
        if (c.shut_write)
            shutdown(fd, SHUT_WR);
        fds.push_back(fd);
    }
    // More hostile connections than workers and queue together are open;
    // a well-behaved call goes through (at once: they hold no worker).
    bool served = false;
    for (int i = 0; i < 40 && !served; ++i) {
        served = good_call_served(http);
        if (!served)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served);

    for (size_t i = 0; i < fds.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        bool closed = false;
        std::string got = read_until_closed(fds[i], 3000, &closed);
        EXPECT_TRUE(closed) << "still open: " << got;
        if (cases[i].want_status) {
            EXPECT_EQ(status_of(got), cases[i].want_status) << got;
        } else {
            // Whatever comes back is a refusal, never a served call.
            EXPECT_EQ(got.find("status=\"passed\""), std::string::npos) << got;
        }
        close(fds[i]);
    }
    EXPECT_TRUE(good_call_served(http));
}

TEST(ServeHostile, DribbledRequestsAreCutOffByTheWholeReadTimeOut)
{
    Serve s({"--read-timeout", "500"});
    const int port = s.port("http");
    const std::string doc = api_doc("<server-version/>" + std::string(400, ' '));
    const struct {
        const char *what;
        std::string prefix;  // sent at once
        std::string slow;    // then one byte every 50 ms
    } cases[] = {
        {"head", "", "POST /apis/XMLrequest HTTP/1.1\r\nX-Slow: " + std::string(200, 's')},
        {"body",
         "POST /apis/XMLrequest HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n"
         "Content-Length: " +
             std::to_string(doc.size()) + "\r\n\r\n",
         doc},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(c.prefix.empty() || send_all(fd, c.prefix));
        // Each read succeeds, but the whole is never done within the time-out.
        const int64_t start = now_ms();
        std::atomic<bool> stop{false};
        std::thread dribble([&] {
            for (size_t i = 0; i < c.slow.size() && !stop; ++i) {
                if (send(fd, c.slow.data() + i, 1, MSG_NOSIGNAL) != 1)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        bool closed = false;
        std::string got = read_until_closed(fd, 4000, &closed);
        const int64_t took = now_ms() - start;
        stop = true;
        dribble.join();
        close(fd);
        EXPECT_TRUE(closed);
        EXPECT_EQ(status_of(got), 408) << got;
        EXPECT_LT(took, 2500);
    }
    EXPECT_TRUE(good_call_served(port));
}

TEST(ServeHostile, GarbageAndOversizedRequestsAreRefused)
{
    Serve s({"--max-body", "4096"});
    const int http = s.port("http"), qlp = s.port("qlp");
    std::mt19937 rng(7);
    std::string noise(64 * 1024, '\0');
    for (char &ch : noise)
        ch = static_cast<char>(rng());
    const std::string auth = "Host: x\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n";
    struct Case {
        const char *what;
        std::string bytes;
        int status;  // 0: any 4xx
    } cases[] = {
        {"random bytes", noise, 0},
        {"endless request line", "POST /" + std::string(100000, 'a'), 0},
        {"huge Content-Length",
         "POST /apis/XMLrequest HTTP/1.1\r\n" + auth + "Content-Length: 99999999999999\r\n\r\n",
         413},
        {"Content-Length beyond 64 bits",
         "POST /apis/XMLrequest HTTP/1.1\r\n" + auth +
             "Content-Length: 999999999999999999999999999\r\n\r\n",
         0},
        {"negative Content-Length",
         "POST /apis/XMLrequest HTTP/1.1\r\n" + auth + "Content-Length: -5\r\n\r\n", 400},
        {"huge chunk",
         "POST /apis/XMLrequest HTTP/1.1\r\n" + auth +
             "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\n",
         0},
        {"chunks adding up beyond the limit",
         "POST /apis/XMLrequest HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n" +
             [] {
                 std::string body;
                 for (int i = 0; i < 5; ++i)
                     body += "400\r\n" + std::string(1024, 'x') + "\r\n";
                 return body + "0\r\n\r\n";
             }(),
         413},
        {"endless trailer",
         "POST /apis/XMLrequest HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n0\r\n" +
             [] {
                 std::string lines;
                 for (int i = 0; i < 20000; ++i)
                     lines += "X: y\r\n";
                 return lines;
             }(),
         431},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connect_to(http);
        ASSERT_GE(fd, 0);
        send_all(fd, c.bytes);  // the server may close before all of it is sent
        bool closed = false;
        std::string got = read_until_closed(fd, 3000, &closed);
        close(fd);
        EXPECT_TRUE(closed);
        if (c.status)
            EXPECT_EQ(status_of(got), c.status) << got.substr(0, 200);
        else
            EXPECT_TRUE(status_of(got) >= 400 && status_of(got) < 500) << got.substr(0, 200);
    }
    // The session protocol refuses by its status line alone.
    const std::string session_head = "BRELIX-D/1.0\r\nUser: admin\r\nPassword: s3cret\r\n";
    const struct {
        const char *what;
        std::string bytes;
        const char *status_line;  // null: any refusal
    } session_cases[] = {
        {"oversized payload", session_head + "Content-length: 99999999999\r\n\r\n",
         "BRELIX-D/1.0 413\r\n"},
        {"endless line", std::string(100000, 'a'), "BRELIX-D/1.0 431\r\n"},
        {"negative length", session_head + "Content-length: -1\r\n\r\n", "BRELIX-D/1.0 400\r\n"},
        {"random bytes", noise, nullptr},
    };
    for (const auto &c : session_cases) {
        SCOPED_TRACE(c.what);
        const std::string got = send_and_read(qlp, c.bytes);
        if (c.status_line) {
            EXPECT_EQ(got, c.status_line);
        } else {
            EXPECT_EQ(got.compare(0, 13, "BRELIX-D/1.0 "), 0) << got.substr(0, 100);
            EXPECT_EQ(got.find(" 200"), std::string::npos) << got.substr(0, 100);
        }
    }

    EXPECT_TRUE(good_call_served(http));
}

// One round: 200 connections at once, far more than workers and queue,
// mixing well-behaved calls, half-open, garbage and held-open clients.
// Every connection is answered or closed; returns the served calls.
int flood_round(int port)
{
    constexpr int kThreads = 20, kPerThread = 10;
    const std::string good =
        raw_post(kDorvanPath, api_doc("<server-version/>"), "Connection: close\r\n");
    std::atomic<int> served{0}, unanswered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<int> fds;
            for (int i = 0; i < kPerThread; ++i) {
                int fd = connect_to(port);
                if (fd < 0) {
                    ++unanswered;
                    continue;
                }
                switch ((t * kPerThread + i) % 4) {
                    case 0: send_all(fd, good); break;
                    case 1:
                        send_all(fd, good.substr(0, good.size() / 2));
                        shutdown(fd, SHUT_WR);
                        break;
                    case 2: send_all(fd, "\x01\x02 garbage\r\n\r\n"); break;
                    case 3: send_all(fd, good.substr(0, 20)); break;  // held open, silent
                }
                fds.push_back(fd);
            }
            for (int fd : fds) {
                bool closed = false;
                std::string got = read_until_closed(fd, 4000, &closed);
                if (!closed)
                    ++unanswered;
                if (status_of(got) == 200)
                    ++served;
                close(fd);
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(unanswered, 0);
    return served;
}

TEST(ServeHostile, FloodOfConnectionsKeepsServingAndMemoryBounded)
{
    Serve s({"--workers", "4", "--queue", "8", "--read-timeout", "300", "--idle-timeout", "300"});
    const int port = s.port("http");
    ASSERT_GT(port, 0) << s.ports_line();
    const pid_t pid = s.pid();
    ASSERT_GT(pid, 0);

    constexpr int kRounds = 4;
    std::vector<long> rss;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        EXPECT_GT(flood_round(port), 0);
        EXPECT_TRUE(good_call_served(port));
        rss.push_back(qn_test::status_kb("VmRSS", pid));
        ASSERT_GT(rss.back(), 0);
    }
    // After the first round has warmed the allocator up, later rounds do
    // not keep adding memory: 1 MB over two rounds of 200 connections is
    // about 2.5 kB a connection. Sanitizer runtimes keep freed memory and
    // histories, so there the server's leak check at exit has the say.
    const long growth = rss.back() - rss[1];
    std::printf("quilan-serve VmRSS per round of 200 connections (kB): %s\n",
                ::testing::PrintToString(rss).c_str());
    if (!kSanitized) {
        EXPECT_LT(growth, 1024) << "VmRSS kB per round: " << ::testing::PrintToString(rss);
    }
}

TEST(ServeHostile, FloodBeyondItsDescriptorsIsAnsweredOnceTheyFreeUp)
{
    // The server raises its descriptor limit at start-up; once it runs,
    // the limit is lowered far below the flood from outside.
    Serve s({"--workers", "4", "--queue", "8", "--read-timeout", "300", "--idle-timeout", "300"});
    const int port = s.port("http");
    ASSERT_GT(port, 0) << s.ports_line();
    // A first call while descriptors are plenty (a sanitizer runtime makes
    // its own on its first checks).
    EXPECT_TRUE(good_call_served(port));
    // Room for a few dozen connections beyond what the server holds now
    // (its listeners and loops).
    size_t open_now = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(s.pid()) + "/fd");
         it != std::filesystem::directory_iterator(); ++it)
        ++open_now;
    rlimit low{};
    ASSERT_EQ(prlimit(s.pid(), RLIMIT_NOFILE, nullptr, &low), 0);
    low.rlim_cur = open_now + 24;
    ASSERT_EQ(prlimit(s.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    EXPECT_GT(flood_round(port), 0) << s.stderr_text();
    EXPECT_TRUE(good_call_served(port)) << s.stderr_text();
}

}  // namespace
