// quilan-serve's replies under backpressure: clients that ask for large
// lists and never read them hold no more than --max-reply-memory, and each
// gets its reply whole or a 503; a list past the bound is refused busy over
// both protocols before it is made; a client that reads slower than
// --min-send-rate is dropped while a fast one gets the same reply whole.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "serve_client.h"

namespace {

using namespace qn_test;
using namespace serve_client;

constexpr long kMiB = 1024;  // in kB

const std::string kFullList =
    raw_post(kDorvanPath, api_doc("<volume-list/>"), "Connection: close\r\n");

// A connection whose small receive buffer (set before the connection is
// made, so that the window is small from the start) leaves most of an
// answer with the server.
int small_window_connection(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(ServeReplyMemory, ClientsThatNeverReadHoldNoMoreThanTheBound)
{
    // Each full list reserves some 120 MB for its making (20 MB of text);
    // the bound leaves room for two at a time.
    const int volumes = kSanitized ? 50000 : 200000;
    const long bound_kb = 2L * volumes * 640 / 1024 + 8 * kMiB;
    constexpr int kClients = 24;
    Serve s({"--populate", std::to_string(volumes), "--max-reply-memory",
             std::to_string(bound_kb * 1024)});
    ASSERT_GT(s.port("http"), 0) << s.ports_line();
    const long base_kb = s.rss_kb();

    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        fds.push_back(small_window_connection(s.port("http")));
        ASSERT_GE(fds.back(), 0);
        ASSERT_TRUE(send_all(fds.back(), kFullList));
    }
    // Nobody reads until every client has the start of its answer.
    long peak_kb = 0;
    std::vector<pollfd> waiting;
    for (int fd : fds)
        waiting.push_back({fd, POLLIN, 0});
    for (const int64_t deadline = now_ms() + 30000; !waiting.empty() && now_ms() < deadline;) {
        peak_kb = std::max(peak_kb, s.rss_kb());
        poll(waiting.data(), waiting.size(), 20);
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [](const pollfd &p) { return p.revents != 0; }),
                      waiting.end());
    }
    EXPECT_TRUE(waiting.empty()) << waiting.size() << " clients got no answer";
    peak_kb = std::max(peak_kb, s.rss_kb());

    std::vector<std::string> got = read_all(fds, now_ms() + 30000);
    close_all(fds);
    int whole = 0, busy = 0;
    const std::string records = "<records>" + std::to_string(volumes) + "</records>";
    for (size_t i = 0; i < got.size(); ++i) {
        http_answer a = parse_answer(got[i]);
        if (a.status == 200 && a.whole && a.body.find(records) != std::string::npos &&
            a.body.find("</quilan>") == a.body.size() - 9)
            ++whole;
        else if (a.status == 503 && a.whole &&
                 a.head.find("\r\nRetry-After: 1\r\n") != std::string::npos)
            ++busy;
        else
            ADD_FAILURE() << "client " << i << ": neither whole nor busy, " << got[i].size()
                          << " bytes: " << got[i].substr(0, 200);
    }
    EXPECT_GE(whole, 1);
    EXPECT_EQ(whole + busy, kClients);
    // The making of the lists and their text together, and some slack for
    // the allocator; a byte costs several under the sanitizers (redzones
    // and quarantine, shadow memory: measured 2.3 and 5 times the bound).
    // Without the bound each worker makes a list at once.
    const long allowed_kb = (QN_TSAN ? 6 : QN_ASAN ? 3 : 1) * bound_kb + 48 * kMiB;
    EXPECT_LT(peak_kb - base_kb, allowed_kb)
        << "base " << base_kb / kMiB << " MB, peak " << peak_kb / kMiB << " MB";
    std::printf("%d clients: %d whole, %d busy; %ld MB over the base at most (bound %ld MB)\n",
                kClients, whole, busy, (peak_kb - base_kb) / kMiB, bound_kb / kMiB);
    EXPECT_EQ(s.stop(), 0) << s.stderr_text();
}

// What a document's answer must hold, as the text of the whole answer.
struct refusal_case {
    const char *calls;
    const char *http_status;  // the start of the HTTP answer
    const char *qlp_line;     // the start of the session-protocol answer
    const char *reply_holds;  // in the reply, when there is one
};

TEST(ServeReplyMemory, AListPastTheBoundIsRefusedBusyOverBothProtocols)
{
    Serve s({"--populate", "20000", "--max-reply-memory", "1048576"});
    ASSERT_GT(s.port("qlp"), 0) << s.ports_line();
    const refusal_case cases[] = {
        {"<volume-list/>", "HTTP/1.1 503 ", "BRELIX-D/1.0 503\r\n", ""},
        {"<volume-list><volume>vol0000007</volume></volume-list>", "HTTP/1.1 200 ",
         "BRELIX-D/1.0 200\r\n", "<name>vol0000007</name>"},
        // Refused in its first call: nothing of the document runs.
        {"<volume-list/><volume-create><volume>after%s</volume><size>5</size></volume-create>",
         "HTTP/1.1 503 ", "BRELIX-D/1.0 503\r\n", ""},
        // A call ran before the refusal: the reply says so, and that the
        // list did not run.
        {"<volume-create><volume>before%s</volume><size>5</size></volume-create><volume-list/>",
         "HTTP/1.1 200 ", "BRELIX-D/1.0 200\r\n", "No memory for the reply now; not run"},
    };
    // Each document once per protocol, its volume names apart.
    auto document = [](const char *calls, const char *tag) {
        std::string d = calls;
        const size_t at = d.find("%s");
        if (at != std::string::npos)
            d.replace(at, 2, tag);
        return api_doc(d);
    };
    for (const auto &c : cases) {
        std::string doc = document(c.calls, "http");
        int fd = connect_to(s.port("http"));
        ASSERT_TRUE(send_all(fd, raw_post(kDorvanPath, doc, "Connection: close\r\n")));
        std::string got = read_all({fd}, now_ms() + 10000)[0];
        close(fd);
        EXPECT_EQ(got.compare(0, std::string(c.http_status).size(), c.http_status), 0)
            << c.calls << ": " << got.substr(0, 200);
        EXPECT_NE(got.find(c.reply_holds), std::string::npos) << c.calls << ": " << got;

        doc = document(c.calls, "qlp");
        fd = connect_to(s.port("qlp"));
        ASSERT_TRUE(send_all(fd, "BRELIX-D/1.0\r\nUser: admin\r\nPassword: s3cret\r\n"
                                 "Content-length: " +
                                     std::to_string(doc.size()) + "\r\n\r\n" + doc));
        got = read_all({fd}, now_ms() + 10000)[0];
        close(fd);
        EXPECT_EQ(got.compare(0, std::string(c.qlp_line).size(), c.qlp_line), 0)
            << c.calls << ": " << got.substr(0, 200);
        EXPECT_NE(got.find(c.reply_holds), std::string::npos) << c.calls << ": " << got;
    }
    // Only the create before the refused list ran.
    int fd = connect_to(s.port("http"));
    ASSERT_TRUE(
        send_all(fd, raw_post(kDorvanPath,
                              api_doc("<volume-list><volume>beforehttp</volume></volume-list>"
                                      "<volume-list><volume>beforeqlp</volume></volume-list>"
                                      "<volume-list><volume>afterhttp</volume></volume-list>"),
                              "Connection: close\r\n")));
    const std::string lists = read_all({fd}, now_ms() + 10000)[0];
    close(fd);
    EXPECT_NE(lists.find("<name>beforehttp</name>"), std::string::npos) << lists;
    EXPECT_NE(lists.find("<name>beforeqlp</name>"), std::string::npos) << lists;
    EXPECT_EQ(lists.find("<name>afterhttp</name>"), std::string::npos) << lists;
    EXPECT_EQ(s.stop(), 0) << s.stderr_text();
}

// Reads one answer at `per_step` bytes every `pause_ms` (0: as fast as it
// comes) until it is whole, the server closes or 20 s pass.
struct read_outcome {
    http_answer answer;
    bool closed = false;  // the server ended the connection
    int64_t ms = 0;
};

read_outcome read_paced(int fd, size_t per_step, int pause_ms)
{
    read_outcome r;
    const int64_t start = now_ms();
    std::string got;
    std::vector<char> buf(per_step);
    while (now_ms() - start < 20000) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            r.closed = n == 0 || errno != EAGAIN;
            if (r.closed)
                break;
            continue;
        }
        got.append(buf.data(), static_cast<size_t>(n));
        r.answer = parse_answer(got);
        if (r.answer.whole)
            break;
        if (pause_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    r.ms = now_ms() - start;
    r.answer = parse_answer(got);
    return r;
}

TEST(ServeSlowReaders, ReadersBelowTheMinimumRateAreDroppedAndAFastOneServedWhole)
{
    // A list of some 20 MB, of which the kernel's buffers take a few.
    Serve s({"--populate", "200000", "--read-timeout", "1500", "--min-send-rate", "32000000"});
    ASSERT_GT(s.port("http"), 0) << s.ports_line();

    int fd = connect_to(s.port("http"));
    ASSERT_TRUE(send_all(fd, kFullList));
    read_outcome fast = read_paced(fd, 1 << 20, 0);
    close(fd);
    EXPECT_TRUE(fast.answer.whole) << fast.answer.body.size() << " bytes";
    EXPECT_EQ(fast.answer.status, 200);

    struct {
        const char *name;
        bool small_window;
        size_t per_step;
        int pause_ms;
    } slow_cases[] = {
        // The server's writes make no progress for a read time-out.
        {"stalled behind a small window", true, 16 * 1024, 50},
        // Progress all the time, at some 4 MB a second on average.
        {"steady below the rate", false, 64 * 1024, 16},
    };
    for (const auto &c : slow_cases) {
        fd = c.small_window ? small_window_connection(s.port("http")) : connect_to(s.port("http"));
        ASSERT_TRUE(send_all(fd, kFullList));
        read_outcome slow = read_paced(fd, c.per_step, c.pause_ms);
        close(fd);
        EXPECT_EQ(slow.answer.status, 200) << c.name;
        EXPECT_TRUE(slow.closed) << c.name << ": still open after " << slow.ms << " ms";
        EXPECT_FALSE(slow.answer.whole) << c.name;
        EXPECT_LT(slow.answer.body.size(), fast.answer.body.size() / 2) << c.name;
        EXPECT_LT(slow.ms, 10000) << c.name;
        std::printf("%s: dropped after %lld ms with %zu of %zu bytes\n", c.name,
                    static_cast<long long>(slow.ms), slow.answer.body.size(),
                    fast.answer.body.size());
    }
    EXPECT_EQ(s.stop(), 0) << s.stderr_text();
}

}  // namespace
