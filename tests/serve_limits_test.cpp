// quilan-serve's connection limits: under a low descriptor limit the
// connection limit leaves room for the server's own descriptors, so that
// every client gets an answer or the busy answer, never silence; a limit
// that leaves no room at all refuses to start; and
// --max-connections-per-peer turns away one address's connections beyond
// it while other addresses are served.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "serve_client.h"

namespace {

using namespace qn_test;
using namespace serve_client;

// quilan-serve with HTTP only, under a descriptor limit (soft and hard) of
// its own, set between fork and exec; stopped by the destructor.
class LimitedServe {
public:
    LimitedServe(rlim_t nofile, std::vector<std::string> extra)
        : err_path_(temp_dir() + "/limited." + std::to_string(nofile) + ".err")
    {
        std::vector<std::string> argv = {
            serve_binary(), "--users",     write_file("users", "admin:s3cret:admin\n"),
            "--https-port", "-1",          "--qlp-port",
            "-1",           "--qlps-port", "-1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const qn_test::exec_plan plan(argv);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            qn_test::end_with_parent(parent);
            const rlimit lim{nofile, nofile};
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
                _exit(126);
            dup2(out[1], 1);
            dup2(err, 2);
            qn_test::exec_program(plan);
        }
        close(out[1]);
        close(err);
        // The ports line, "ports http=N".
        std::string line;
        for (const int64_t deadline = now_ms() + 10000;
             line.find('\n') == std::string::npos && now_ms() < deadline;) {
            pollfd p{out[0], POLLIN, 0};
            char buf[128];
            ssize_t n = 0;
            if (poll(&p, 1, static_cast<int>(deadline - now_ms())) <= 0 ||
                (n = read(out[0], buf, sizeof buf)) <= 0)
                break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        if (line.compare(0, 11, "ports http=") == 0)
            port_ = std::atoi(line.c_str() + 11);
    }
    ~LimitedServe() { stop(); }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string stderr_text() const { return qn_test::read_file(err_path_); }
    int stop()
    {
        if (pid_ > 0)
            status_ = qn_test::stop_child(pid_, 5000);
        pid_ = -1;
        return status_;
    }

private:
    std::string err_path_;
    pid_t pid_ = -1;
    int port_ = -1;
    int status_ = -1;
};

long open_descriptors(pid_t pid)
{
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    return static_cast<long>(std::distance(std::filesystem::directory_iterator(fds), {}));
}

const std::string kVersionCall = raw_post(kDorvanPath, api_doc("<server-version/>"), "");

// Opens n connections from source, sends a call on each and reads the
// answers (kept alive); counts the 200s and the 503s that close. *fds gets
// the connections that were served.
void call_on_each(int port, const char *source, int n, std::vector<int> *fds, int *served,
                  int *busy)
{
    *served = *busy = 0;
    std::vector<int> opened;
    for (int i = 0; i < n; ++i) {
        opened.push_back(connect_from(source, port));
        ASSERT_GE(opened.back(), 0);
        ASSERT_TRUE(send_all(opened.back(), kVersionCall));
    }
    const int64_t deadline = now_ms() + 5000;
    for (size_t i = 0; i < opened.size(); ++i) {
        http_answer a = read_answer(opened[i], deadline);
        if (a.status == 200 && a.whole) {
            ++*served;
            fds->push_back(opened[i]);
            continue;
        }
        if (a.status == 503 && a.whole && a.closes())
            ++*busy;
        else
            ADD_FAILURE() << source << " connection " << i << ": no answer: " << a.head;
        close(opened[i]);
    }
}

// A call from source answered 200, tried for at most two seconds while the
// server notices connections that were closed.
bool served_soon(int port, const char *source)
{
    for (const int64_t deadline = now_ms() + 2000; now_ms() < deadline;) {
        if (timed_version_call(port, source) >= 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(ServeLimits, UnderALowDescriptorLimitEveryConnectionIsAnswered)
{
    // Fifteen loops hold thirty descriptors before any connection.
    constexpr rlim_t kLimit = 64;
    LimitedServe s(kLimit, {"--loops", "15", "--workers", "2"});
    ASSERT_GT(s.port(), 0) << s.stderr_text();
    const long at_start = open_descriptors(s.pid());
    std::vector<int> fds;
    int served = 0, busy = 0;
    call_on_each(s.port(), "127.0.0.1", 40, &fds, &served, &busy);
    const long held = open_descriptors(s.pid());
    std::printf("limit %d: %ld descriptors at start, %ld with %d connections held; "
                "%d served, %d refused\n",
                static_cast<int>(kLimit), at_start, held, served, served, busy);
    EXPECT_GE(served, 1);
    EXPECT_GE(busy, 1);
    close_all(fds);
    EXPECT_TRUE(served_soon(s.port(), "127.0.0.1"));
    EXPECT_EQ(s.stop(), 0) << s.stderr_text();
}

TEST(ServeLimits, ADescriptorLimitThatLeavesNoRoomRefusesToStart)
{
    LimitedServe s(40, {"--loops", "15"});
    EXPECT_LT(s.port(), 0);
    EXPECT_TRUE(wait_exited(s.pid(), 5000));
    EXPECT_EQ(s.stop(), 2);
    EXPECT_NE(s.stderr_text().find("quilan-serve: the descriptor limit (40) leaves no room for "
                                   "connections"),
              std::string::npos)
        << s.stderr_text();
}

TEST(ServeLimits, ConnectionsPerPeerAreCountedByAddress)
{
    qn_test::Serve s({"--max-connections-per-peer", "3"});
    const int port = s.port("http");
    ASSERT_GT(port, 0) << s.ports_line();
    std::vector<int> one, two;
    int served = 0, busy = 0;
    call_on_each(port, "127.0.0.1", 5, &one, &served, &busy);
    EXPECT_EQ(served, 3);
    EXPECT_EQ(busy, 2);
    call_on_each(port, "127.0.0.2", 2, &two, &served, &busy);
    EXPECT_EQ(served, 2);
    EXPECT_EQ(busy, 0);
    // The first address is at its limit until one of its connections ends.
    EXPECT_EQ(timed_version_call(port, "127.0.0.1"), -1);
    ASSERT_FALSE(one.empty());
    close(one.front());
    one.front() = -1;
    EXPECT_TRUE(served_soon(port, "127.0.0.1"));
    close_all(one);
    close_all(two);
}

}  // namespace
