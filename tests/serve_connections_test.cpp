// quilan-serve holding many connections: silent, slow and half-read ones
// cost no worker and do not delay a well-behaved call; a thousand
// connections opened at once are all served or cleanly refused at the
// connection limit; large answers going out slowly delay no one; a full
// worker queue turns requests away; a stop finishes the answers in flight
// and closes the rest.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/serve.h"
#include "support/serve_requests.h"
#include "support/fanout_peer.h"

namespace {

using namespace qn_test;

// Descriptors this process may use for client connections (it raises its
// own limit as far as it may); the tests scale down to it.
size_t descriptor_budget()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 0;
    const long open_files = qn_test::raise_open_files(
        lim.rlim_max == RLIM_INFINITY ? 1L << 20 : static_cast<long>(lim.rlim_max));
    return open_files > 256 ? static_cast<size_t>(open_files) - 200 : 0;
}

int status_of(const std::string &reply)
{
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.size() < 12)
        return 0;
    return std::atoi(reply.c_str() + 9);
}

// Reads one answer's head and Content-Length body within the deadline;
// what came, complete or not.
std::string read_answer(int fd, int64_t deadline)
{
    std::string got;
    char buf[8192];
    for (;;) {
        size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t at = got.find("\r\nContent-Length: ");
            if (at != std::string::npos && at < end &&
                got.size() >= end + 4 + std::strtoul(got.c_str() + at + 18, nullptr, 10))
                return got;
        }
        int64_t left = deadline - now_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return got;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

// The time a whole well-behaved call takes on a fresh connection, in ms;
// -1 when it is not served.
int64_t timed_call(int port)
{
    const int64_t start = now_ms();
    std::string reply = send_and_read(
        port, raw_post(kDorvanPath, api_doc("<server-version/>"), "Connection: close\r\n"));
    if (status_of(reply) != 200 || reply.find("status=\"passed\"") == std::string::npos)
        return -1;
    return now_ms() - start;
}

// The descriptors the process has open.
size_t open_descriptors(pid_t pid)
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Waits (at most 10 s) until the server's count of open descriptors
// satisfies ok(count).
template <typename Ok> bool wait_for_descriptors(pid_t pid, Ok ok)
{
    for (int64_t deadline = now_ms() + 10000; now_ms() < deadline;) {
        if (ok(open_descriptors(pid)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void close_all(std::vector<int> &fds)
{
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    fds.clear();
}

TEST(ServeConnections, SilentConnectionsAndSlowHeadsDoNotDelayACall)
{
    const size_t budget = descriptor_budget();
    ASSERT_GT(budget, 100u);
    const size_t silent = std::min<size_t>(1000, budget - 64);
    Serve s({"--workers", "2"});
    const int http = s.port("http");
    ASSERT_GT(http, 0) << s.ports_line();
    // Far more silent connections than workers, on every listener; the
    // TLS ones never start their handshake.
    const size_t base = open_descriptors(s.pid());
    std::vector<int> fds;
    const char *listeners[] = {"http", "https", "qlp", "qlps"};
    for (size_t i = 0; i < silent; ++i) {
        int fd = connect_to(s.port(listeners[i % 4]));
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    // Slow heads: a byte every 20 ms on each, for as long as the calls run.
    std::vector<int> slow;
    for (int i = 0; i < 8; ++i) {
        int fd = connect_to(http);
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    // Measured once the server holds them all (taking a thousand
    // connections on is a burst of its own).
    ASSERT_TRUE(wait_for_descriptors(
        s.pid(), [&](size_t open) { return open >= base + silent + slow.size(); }));
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        const std::string head =
            "POST /apis/XMLrequest HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(400, 's');
        for (size_t i = 0; i < head.size() && !done; ++i) {
            for (int fd : slow)
                send(fd, head.data() + i, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    int64_t worst = 0;
    std::string all;
    for (int i = 0; i < 20; ++i) {
        int64_t took = timed_call(http);
        ASSERT_GE(took, 0) << "call " << i << " not served";
        worst = std::max(worst, took);
        all += " " + std::to_string(took);
    }
    std::printf("calls (ms):%s\n", all.c_str());
    done = true;
    dribble.join();
    // The thread model that tied a worker to each connection kept calls
    // waiting for the idle time-out (30 s); here a call costs a loopback
    // round trip, with room for a loaded machine.
    EXPECT_LT(worst, 200) << "slowest call of 20, ms";
    std::printf("slowest of 20 calls beside %zu silent and 8 slow connections: %lld ms\n", silent,
                static_cast<long long>(worst));
    close_all(fds);
    close_all(slow);
}

// Opens n connections at once, sends a kept-alive call on each, and
// counts the answers: served (200) and refused at the limit (503); the
// rest (no answer, a reset, another status) are failures.
struct Round {
    size_t served = 0, refused = 0, failed = 0;
    std::string failure;
};

Round thousand_at_once(int port, size_t n)
{
    Round r;
    std::vector<int> fds;
    for (size_t i = 0; i < n; ++i)
        fds.push_back(connect_to(port));
    const std::string call = raw_post(kDorvanPath, api_doc("<server-version/>"), "");
    for (int fd : fds)
        if (fd >= 0)
            send(fd, call.data(), call.size(), MSG_NOSIGNAL);
    const int64_t deadline = now_ms() + 15000;
    for (int fd : fds) {
        std::string reply = fd >= 0 ? read_answer(fd, deadline) : "";
        int status = status_of(reply);
        if (status == 200) {
            ++r.served;
        } else if (status == 503 && reply.find("Retry-After: 1\r\n") != std::string::npos) {
            ++r.refused;
        } else {
            ++r.failed;
            if (r.failure.empty())
                r.failure = fd < 0 ? "connect failed" : "answer: " + reply.substr(0, 80);
        }
    }
    close_all(fds);
    return r;
}

TEST(ServeConnections, ThousandConnectionsAtOnceAreServedOrRefusedAtTheLimit)
{
    const size_t budget = descriptor_budget();
    ASSERT_GT(budget, 100u);
    const size_t n = std::min<size_t>(1000, budget);
    const size_t limit = n / 2;
    const struct {
        const char *what;
        std::vector<std::string> options;
        size_t served;  // all connections are held open to the end
    } cases[] = {
        {"within the limit", {}, n},
        {"beyond the limit", {"--max-connections", std::to_string(limit)}, limit},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Serve s(c.options);
        const int port = s.port("http");
        ASSERT_GT(port, 0) << s.ports_line();
        const size_t base = open_descriptors(s.pid());
        Round r = thousand_at_once(port, n);
        EXPECT_EQ(r.failed, 0u) << r.failure;
        EXPECT_EQ(r.served, c.served);
        EXPECT_EQ(r.served + r.refused, n);
        // The server goes on serving afterwards, once it has seen the
        // closes: until then the held connections still count against the
        // limit (on a loaded machine that takes a while).
        EXPECT_TRUE(wait_for_descriptors(s.pid(), [&](size_t open) { return open <= base; }));
        EXPECT_GE(timed_call(port), 0);
    }
}

// Creates volumes v0 .. v<n-1>; a document of `lists` volume-list calls
// then has an answer of about lists * n * 95 bytes.
void create_volumes(int port, int n)
{
    std::string create;
    for (int i = 0; i < n; ++i)
        create += "<volume-create><volume>v" + std::to_string(i) +
                  "</volume><size>1000</size></volume-create>";
    ASSERT_EQ(status_of(send_and_read(
                  port, raw_post(kDorvanPath, api_doc(create), "Connection: close\r\n"))),
              200);
}

std::string volume_lists(int lists)
{
    std::string calls;
    for (int i = 0; i < lists; ++i)
        calls += "<volume-list/>";
    return raw_post(kDorvanPath, api_doc(calls), "");
}

// A connection whose receive buffer is small, so that a large answer waits
// on the server's side until it is read.
int slow_reader(int port) { return connect_loopback(port, 16 * 1024); }

TEST(ServeConnections, LargeAnswersDoNotDelayOtherCalls)
{
    // The answers may take their time to be read (an answer must go out
    // within the read time-out).
    Serve s({"--loops", "1", "--read-timeout", "30000"});
    const int port = s.port("http");
    ASSERT_GT(port, 0) << s.ports_line();
    create_volumes(port, 4000);
    // Two readers of answers far beyond the socket buffers (about 7.5 MB
    // each) that read nothing for now, on the one loop that also serves
    // the calls below; the second comes once the first has shown what
    // such a request costs.
    std::vector<int> readers;
    for (int i = 0; i < 2; ++i) {
        int fd = slow_reader(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, volume_lists(20)));
        pollfd started{fd, POLLIN, 0};
        ASSERT_EQ(poll(&started, 1, 10000), 1);
        readers.push_back(fd);
    }
    int64_t worst = 0;
    for (int i = 0; i < 20; ++i) {
        int64_t took = timed_call(port);
        ASSERT_GE(took, 0) << "call " << i << " not served";
        worst = std::max(worst, took);
    }
    EXPECT_LT(worst, 200) << "slowest call of 20, ms";
    // The large answers arrive whole once read.
    for (int fd : readers) {
        std::string reply = read_answer(fd, now_ms() + 10000);
        EXPECT_EQ(status_of(reply), 200);
        EXPECT_GT(reply.size(), 5u * 1000 * 1000);
        EXPECT_EQ(reply.compare(reply.size() - 9, 9, "</quilan>"), 0)
            << reply.substr(reply.size() - 100);
    }
    close_all(readers);
}

TEST(ServeConnections, FullWorkerQueueTurnsRequestsAway)
{
    Serve s({"--workers", "1", "--queue", "1"});
    const int port = s.port("http");
    ASSERT_GT(port, 0) << s.ports_line();
    create_volumes(port, 4000);
    // Three slow requests at once (tens of milliseconds each): one runs,
    // at most one waits, and the queue turns the rest away.
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i)
        fds.push_back(connect_to(port));
    const std::string request = volume_lists(10);
    for (int fd : fds)
        ASSERT_TRUE(send_all(fd, request));
    int served = 0, busy = 0;
    for (int fd : fds) {
        std::string reply = read_answer(fd, now_ms() + 10000);
        if (status_of(reply) == 200)
            ++served;
        else if (status_of(reply) == 503 && reply.find("Retry-After: 1\r\n") != std::string::npos)
            ++busy;
    }
    EXPECT_GE(served, 1);
    EXPECT_GE(busy, 1);
    EXPECT_EQ(served + busy, 3);
    close_all(fds);
    EXPECT_GE(timed_call(port), 0);
}

TEST(ServeConnections, StopFinishesAnswersInFlightAndClosesTheRest)
{
    Serve s;
    const int port = s.port("http");
    ASSERT_GT(port, 0) << s.ports_line();
    create_volumes(port, 4000);
    // In flight: a reader with a small receive buffer that reads nothing
    // until the stop; once its answer (about 7.5 MB) has begun to arrive,
    // the rest waits on the server's side.
    int big = slow_reader(port);
    ASSERT_GE(big, 0);
    ASSERT_TRUE(send_all(big, volume_lists(20)));
    // Idle after an answer, and half-way through a head.
    int idle = connect_to(port);
    ASSERT_TRUE(send_all(idle, raw_post(kDorvanPath, api_doc("<server-version/>"), "")));
    ASSERT_EQ(status_of(read_answer(idle, now_ms() + 5000)), 200);
    int half = connect_to(port);
    ASSERT_TRUE(send_all(half, "POST /apis/XMLrequest HTTP/1.1\r\nHost: x\r\n"));
    pollfd started{big, POLLIN, 0};
    ASSERT_EQ(poll(&started, 1, 10000), 1);

    const int64_t start = now_ms();
    int status = -2;
    std::thread stopper([&] { status = s.stop(5000); });
    // The idle connection closes at once.
    bool idle_closed = false;
    {
        pollfd p{idle, POLLIN, 0};
        char c;
        idle_closed = poll(&p, 1, 900) == 1 && recv(idle, &c, 1, 0) == 0;
    }
    int64_t idle_ms = now_ms() - start;
    // The answer in flight arrives whole, then its connection closes.
    std::string reply = read_answer(big, now_ms() + 5000);
    char c;
    bool big_closed = recv(big, &c, 1, 0) == 0;
    // The half-read request is not served; its connection ends.
    std::string half_reply = read_to_eof(half);
    stopper.join();
    EXPECT_TRUE(idle_closed);
    EXPECT_LT(idle_ms, 900);
    EXPECT_EQ(status_of(reply), 200);
    EXPECT_GT(reply.size(), 5u * 1000 * 1000);
    EXPECT_EQ(reply.compare(reply.size() - 9, 9, "</quilan>"), 0)
        << reply.substr(reply.size() - 100);
    EXPECT_TRUE(big_closed);
    EXPECT_NE(status_of(half_reply), 200) << half_reply;
    EXPECT_EQ(status, 0);
    EXPECT_LT(now_ms() - start, 4000);
    close(big);
    close(idle);
    close(half);
}

}  // namespace
