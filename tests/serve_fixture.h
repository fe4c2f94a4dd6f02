// Test fixture for end-to-end runs: a quilan-serve process on free loopback
// ports, and a runner for the command-line tools that captures their
// output and exit status. Every process started here is bounded in time and
// stopped by the destructor, also when the test fails.
#ifndef QN_TESTS_SERVE_FIXTURE_H
#define QN_TESTS_SERVE_FIXTURE_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/serve_process.h"

namespace qn_e2e {

using qn_test::binary;
using qn_test::now_ms;
using qn_test::serve_binary;
using qn_test::temp_dir;
using qn_test::write_file;

inline std::string invoke_binary() { return binary("tools/invoke/quilan-invoke"); }
inline std::string admin_binary() { return binary("tools/admin/quilan-admin"); }

struct RunResult {
    int status = -1;  // exit status; -1 when killed or not started
    bool timed_out = false;
    std::string out, err;
    long max_rss_kb = 0;  // the process's peak resident set (wait4)
};

// Runs argv with extra environment entries ("NAME=value"), standard input
// from stdin_path (/dev/null by default), for at most timeout_ms; a process
// still running then is killed.
inline RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                     int timeout_ms = 30000, const std::string &stdin_path = "/dev/null")
{
    RunResult r;
    const qn_test::exec_plan plan(argv, env);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return r;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        qn_test::end_with_parent(parent);
        dup2(out[1], 1);
        dup2(err[1], 2);
        int in = open(stdin_path.c_str(), O_RDONLY);
        if (in < 0)
            _exit(126);
        dup2(in, 0);
        qn_test::exec_program(plan);
    }
    close(out[1]);
    close(err[1]);
    int64_t deadline = now_ms() + timeout_ms;
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        int64_t left = deadline - now_ms();
        if (left <= 0) {
            r.timed_out = true;
            break;
        }
        if (poll(p, 2, static_cast<int>(left)) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[8192];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                close(p[i].fd);
                p[i].fd = -1;
                open_fds--;
            }
        }
    }
    for (pollfd &f : p)
        if (f.fd >= 0)
            close(f.fd);
    if (r.timed_out)
        kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.max_rss_kb = usage.ru_maxrss;
    if (!r.timed_out && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    return r;
}

// True when xmllint finds the text a well-formed document.
inline bool well_formed(const std::string &xml)
{
    std::string path = write_file("wf.xml", xml);
    return run({"/usr/bin/xmllint", "--noout", "--nonet", path}).status == 0;
}

// Users of every fixture server.
constexpr char kAdminUser[] = "admin";
constexpr char kAdminPassword[] = "s3cret";
constexpr char kReaderUser[] = "reader";
constexpr char kReaderPassword[] = "r3ad";

// One running quilan-serve with the fixture's users on free loopback ports;
// its standard error in a file of its own.
class Serve {
public:
    explicit Serve(std::vector<std::string> extra = {})
        : err_path_(temp_dir() + "/serve." + std::to_string(++count()) + ".err"),
          proc_(arguments(std::move(extra)), err_path_, false, 10000)
    {}

    // All four listeners came up.
    bool ok() const { return proc_.pid() > 0 && proc_.listeners() == 4; }
    int port(const std::string &listener) const { return proc_.port(listener); }
    pid_t pid() const { return proc_.pid(); }
    std::string stderr_text() const { return qn_test::read_file(err_path_); }

    // Resident set size in kB from /proc/<pid>/status, -1 when unreadable.
    long rss_kb() const { return qn_test::status_kb("VmRSS", proc_.pid()); }

    // SIGTERM, then at most timeout_ms for the process to end (SIGKILL
    // after that); its exit status, -1 when killed or not running.
    int stop(int timeout_ms = 5000) { return proc_.stop(timeout_ms); }

private:
    static std::vector<std::string> arguments(std::vector<std::string> extra)
    {
        std::string users =
            write_file("users", std::string(kAdminUser) + ":" + kAdminPassword + ":admin\n" +
                                    kReaderUser + ":" + kReaderPassword + ":readonly\n");
        std::vector<std::string> args = {"--users",      users, "--http-port", "0",
                                         "--https-port", "0",   "--qlp-port",  "0",
                                         "--qlps-port",  "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    static int &count()
    {
        static int n = 0;
        return n;
    }
    std::string err_path_;
    qn_test::ServeProcess proc_;
};

}  // namespace qn_e2e

#endif
