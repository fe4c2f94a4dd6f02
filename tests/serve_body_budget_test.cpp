// quilan-serve's memory for request bodies: many connections announcing
// large bodies without valid credentials cost it no body memory (each is
// refused and its body dropped as it comes), valid ones together stay
// within --max-request-memory (503 beyond it), and the memory of a flood
// goes back once its bodies are freed.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "serve_client.h"
#include "support/fanout_peer.h"

namespace {

using namespace qn_test;
using serve_client::kSanitized;

constexpr size_t kBodyBytes = 1 << 20;
constexpr long kMiB = 1024;  // in kB

// Connections for a flood: enough to show a body kept per connection
// (N MiB), few enough for a loaded machine.
int flood_size()
{
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return kSanitized ? 200 : std::clamp(cores * 250, 200, 500);
}

std::string http_head(const std::string &authorization, size_t length)
{
    return "POST " + std::string(kDorvanPath) + " HTTP/1.1\r\nHost: x\r\n" + authorization +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string qlp_head(const std::string &password, size_t length)
{
    return "BRELIX-D/1.0\r\nUser: admin\r\nPassword: " + password +
           "\r\nContent-length: " + std::to_string(length) + "\r\n\r\n";
}

struct flood_result {
    std::vector<std::string> got;  // what came back on each connection
    long peak_rss_kb = 0;          // the server's, sampled while the bodies went out
};

// Opens n connections, sends each the head and then body (all of them a
// piece at a time, with `pause_ms` between rounds), reading what comes back
// meanwhile, until every connection has sent its body or failed and
// `answered` says its answer is in, and the server's size has reached
// until_rss_kb, or 30 s pass.
flood_result flood(const Serve &s, int port, int n, const std::string &head,
                   const std::string &body, size_t piece, int pause_ms,
                   const std::function<bool(const std::string &)> &answered, long until_rss_kb = 0)
{
    flood_result r;
    r.got.resize(static_cast<size_t>(n));
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        const int fd = connect_to(port);
        EXPECT_GE(fd, 0) << "connection " << i;
        if (fd < 0)
            break;
        EXPECT_TRUE(send_all(fd, head));
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fds.push_back(fd);
    }
    std::vector<size_t> sent(fds.size(), 0);
    std::vector<bool> ended(fds.size(), false);
    char buf[65536];
    for (const int64_t deadline = now_ms() + 30000; now_ms() < deadline;) {
        bool all_done = true;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (sent[i] < body.size()) {
                const ssize_t k =
                    send(fds[i], body.data() + sent[i], std::min(piece, body.size() - sent[i]),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (k > 0)
                    sent[i] += static_cast<size_t>(k);
                else if (k < 0 && errno != EAGAIN && errno != EINTR)
                    sent[i] = body.size();  // refused and closed: nothing more to send
            }
            while (!ended[i]) {
                const ssize_t k = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
                if (k > 0)
                    r.got[i].append(buf, static_cast<size_t>(k));
                else if (k == 0 || (errno != EAGAIN && errno != EINTR))
                    ended[i] = true;
                else
                    break;
            }
            all_done &= sent[i] == body.size() && (ended[i] || answered(r.got[i]));
        }
        r.peak_rss_kb = std::max(r.peak_rss_kb, s.rss_kb());
        if (all_done && r.peak_rss_kb >= until_rss_kb)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    serve_client::close_all(fds);
    return r;
}

bool http_answered(const std::string &got) { return serve_client::parse_answer(got).whole; }
// The session protocol's answer ends with the connection.
bool until_closed(const std::string &) { return false; }

// Long enough for every connection of a flood to send its body on a loaded
// machine.
constexpr const char *kReadTimeout[] = {"--read-timeout", "20000"};

// Calls server-version as a valid user, over and over, until stopped:
// how many calls were answered and how many were not.
struct prober {
    explicit prober(int port)
        : thread([this, port] {
              while (!stop.load()) {
                  (serve_client::timed_version_call(port) >= 0 ? passed : failed)++;
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
    {}
    ~prober() { finish(); }
    void finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
    std::atomic<bool> stop{false};
    std::atomic<int> passed{0}, failed{0};
    std::thread thread;
};

// A started server, the figure before a flood and its HTTP port.
long settled_rss(const Serve &s)
{
    EXPECT_GE(serve_client::timed_version_call(s.port("http")), 0);
    return s.rss_kb();
}

TEST(ServeBodyBudget, RefusedLoginsKeepNoBodies)
{
    const int n = flood_size();
    raise_open_files(2 * n + 256);
    const std::string body(kBodyBytes, 'x');
    // The same bytes as one chunk of the largest size allowed.
    const std::string chunked = "100000\r\n" + body + "\r\n0\r\n\r\n";
    struct case_t {
        const char *name;
        std::string head;
        const std::string &body;
        bool qlp;
    } cases[] = {
        {"no credentials", http_head("", kBodyBytes), body, false},
        {"wrong password", http_head("Authorization: Basic YWRtaW46d3Jvbmc=\r\n", kBodyBytes), body,
         false},
        {"chunked, no credentials",
         "POST " + std::string(kDorvanPath) +
             " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunked, false},
        {"session protocol, wrong password", qlp_head("wrong", kBodyBytes), body, true},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        // No delay between failures: every peer here is 127.0.0.1.
        Serve s({"--login-delay", "0", kReadTimeout[0], kReadTimeout[1]});
        ASSERT_TRUE(s.ok()) << s.ports_line();
        const int port = s.port(c.qlp ? "qlp" : "http");
        const long before = settled_rss(s);
        ASSERT_GT(before, 0);
        flood_result r;
        int passed = 0, failed = 0;
        {
            prober probe(s.port("http"));
            r = flood(s, port, n, c.head, c.body, 64 * 1024, 1,
                      c.qlp ? until_closed : http_answered);
            probe.finish();
            passed = probe.passed;
            failed = probe.failed;
        }
        int refused = 0;
        for (const std::string &got : r.got)
            refused += c.qlp ? got == "BRELIX-D/1.0 401\r\n"
                             : serve_client::parse_answer(got).status == 401;
        std::printf("%s: %d connections of %zu-byte bodies: VmRSS %ld kB before, %ld kB peak\n",
                    c.name, n, kBodyBytes, before, r.peak_rss_kb);
        EXPECT_EQ(refused, n);
        // A body kept per connection would be n MiB.
        EXPECT_LT(r.peak_rss_kb - before, 64 * kMiB);
        EXPECT_GE(passed, 1);
        EXPECT_EQ(failed, 0);
        EXPECT_GE(serve_client::timed_version_call(s.port("http")), 0);
    }
}

TEST(ServeBodyBudget, BodiesPastTheBoundAreRefusedBusy)
{
    constexpr int kConnections = 20;
    const std::string doc = api_doc("<server-version/>");
    // A valid document padded to 1 MiB with white space after its root.
    const std::string body = doc + std::string(kBodyBytes - doc.size(), ' ');
    struct case_t {
        const char *name;
        std::string head;
        bool qlp;
    } cases[] = {
        {"HTTP", http_head("Authorization: Basic YWRtaW46czNjcmV0\r\n", kBodyBytes), false},
        {"session protocol", qlp_head(kAdminPassword, kBodyBytes), true},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        Serve s(
            {"--max-request-memory", std::to_string(8 << 20), kReadTimeout[0], kReadTimeout[1]});
        ASSERT_TRUE(s.ok()) << s.ports_line();
        const long before = settled_rss(s);
        // Slowly: 16 KiB a round on every connection, so that they all hold
        // part of a body at once.
        flood_result r = flood(s, s.port(c.qlp ? "qlp" : "http"), kConnections, c.head, body,
                               16 * 1024, 2, c.qlp ? until_closed : http_answered);
        int ok = 0, busy = 0;
        for (const std::string &got : r.got) {
            if (c.qlp) {
                int status = 0;
                std::string reply;
                if (got == "BRELIX-D/1.0 503\r\n")
                    ++busy;
                else if (parse_qlp_reply(got, &status, &reply) && status == 200)
                    ++ok;
                else
                    ADD_FAILURE() << got.substr(0, 200);
                continue;
            }
            serve_client::http_answer a = serve_client::parse_answer(got);
            if (a.status == 503) {
                ++busy;
                EXPECT_NE(a.head.find("\r\nRetry-After: 1\r\n"), std::string::npos);
                EXPECT_TRUE(a.closes());
            } else if (a.status == 200) {
                ++ok;
            } else {
                ADD_FAILURE() << got.substr(0, 200);
            }
        }
        std::printf("%s: %d bodies of %zu bytes within 8 MiB: %d answered, %d refused; VmRSS "
                    "%ld kB before, %ld kB peak\n",
                    c.name, kConnections, kBodyBytes, ok, busy, before, r.peak_rss_kb);
        EXPECT_GE(busy, 1);
        EXPECT_GE(ok, 1);
        // The thread sanitizer's shadow memory multiplies what the server
        // holds.
        EXPECT_LT(r.peak_rss_kb - before, (QN_TSAN ? 3 : 1) * 48 * kMiB);
        EXPECT_GE(serve_client::timed_version_call(s.port("http")), 0);
    }
}

TEST(ServeBodyBudget, MemoryOfAFloodGoesBack)
{
    const int n = flood_size();
    raise_open_files(2 * n + 256);
    Serve s({kReadTimeout[0], kReadTimeout[1]});
    ASSERT_TRUE(s.ok()) << s.ports_line();
    const long before = settled_rss(s);
    // Valid logins whose bodies stop one byte short: they are all held, then
    // freed when the connections close (once the server has read most of
    // them: the socket buffers take them faster).
    const std::string body(kBodyBytes - 1, 'x');
    const long held_kb = n * kMiB * 3 / 4;
    flood_result r = flood(
        s, s.port("http"), n, http_head("Authorization: Basic YWRtaW46czNjcmV0\r\n", kBodyBytes),
        body, 64 * 1024, 1, [](const std::string &) { return true; }, before + held_kb);
    long after = s.rss_kb();
    for (const int64_t deadline = now_ms() + 5000;
         after > before + 32 * kMiB && now_ms() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = s.rss_kb();
    }
    std::printf("%d held bodies of %zu bytes: VmRSS %ld kB before, %ld kB peak, %ld kB after\n", n,
                kBodyBytes, before, r.peak_rss_kb, after);
    // The bodies were held: the flood is real.
    EXPECT_GT(r.peak_rss_kb - before, held_kb);
    // Sanitizer runtimes keep freed memory in quarantine.
    if (!kSanitized) {
        EXPECT_LT(after, before + 32 * kMiB);
    }
    EXPECT_GE(serve_client::timed_version_call(s.port("http")), 0);
}

}  // namespace
