// The quilan-serve fixture and the program runner (serve.h).
#include "support/serve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace qn_test {
namespace {

ServeLaunch fixture_launch(std::vector<std::string> extra, const std::string &err_path)
{
    const std::string users =
        write_file("users", std::string(kAdminUser) + ":" + kAdminPassword + ":admin\n" +
                                kReaderUser + ":" + kReaderPassword + ":readonly\nviewer:v1ew\n");
    ServeLaunch how;
    how.args = {"--users", users, "--read-timeout", "3000"};
    how.args.insert(how.args.end(), extra.begin(), extra.end());
    how.err_path = err_path;
    return how;
}

std::string next_err_path()
{
    // The counter gives each server started by this process its own file, so a second server does
    // not truncate the first one's output.
    static int count = 0;
    return temp_dir() + "/serve." + std::to_string(++count) + ".err";
}

}  // namespace

RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              int timeout_ms, const std::string &stdin_path)
{
    RunResult r;
    const exec_plan plan(argv, env);
    int out[2], err[2];
    // Close-on-exec drops the pipe ends at exec, while the copies that dup2 makes on 1 and 2 stay
    // open in the program.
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
        end_with_parent(parent);
        dup2(out[1], 1);
        dup2(err[1], 2);
        int in = open(stdin_path.c_str(), O_RDONLY);
        // A stdin file that can't be opened shows up to the caller as exit status 126.
        if (in < 0)
            _exit(126);
        dup2(in, 0);
        exec_program(plan);
    }
    // The parent must drop its write ends, or the reads below would never see the end of the
    // output and each run would last until the deadline.
    close(out[1]);
    close(err[1]);
    int64_t deadline = now_ms() + timeout_ms;
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    // Both pipes are drained together, so a program that fills one of them does not block while
    // the other is being read. The loop ends when both are at end of file or the deadline passes;
    // a poll that times out or is interrupted comes back here, where the time left is computed
    // anew.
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
                // poll skips a negative descriptor, so the finished pipe stays in the array
                // without waking the loop.
                p[i].fd = -1;
                open_fds--;
            }
        }
    }
    for (pollfd &f : p)
        if (f.fd >= 0)
            close(f.fd);
    // The kill comes before wait4, which would otherwise wait for a program that is still running.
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

// The exit status decides, so false also results when xmllint could not run or timed out. With
// --nonet it fetches no DTD over the network.
bool well_formed(const std::string &xml)
{
    const std::string path = write_file("wf.xml", xml);
    return run({"/usr/bin/xmllint", "--noout", "--nonet", path}).status == 0;
}

// err_path_ is declared before proc_ in the class and so is set first; the launch of proc_ reads
// it, so that order must stay.
Serve::Serve(std::vector<std::string> extra)
    : err_path_(next_err_path()), proc_(fixture_launch(std::move(extra), err_path_))
{}

Serve::~Serve()
{
    // After stop() the pid is -1, so a server that the test stopped itself is not judged a second
    // time.
    if (proc_.pid() > 0) {
        EXPECT_EQ(stop(), 0) << "quilan-serve did not stop cleanly";
    }
}

}  // namespace qn_test
