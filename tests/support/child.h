// Helpers of the tests (and the benchmark) that run programs: a per-process
// temporary directory, the programs' paths, and stopping a child process.
#ifndef QN_TEST_SUPPORT_CHILD_H
#define QN_TEST_SUPPORT_CHILD_H

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/clock.h"

namespace qn_test {

// A directory of this process's files, removed at exit. Never destroyed, so
// that the exit handler can still read it.
inline const std::string &temp_dir()
{
    static const std::string *dir = [] {
        char tmpl[] = "/tmp/qn_test.XXXXXX";
        const char *d = mkdtemp(tmpl);
        auto *s = new std::string(d ? d : "/tmp");
        if (d)
            std::atexit([] { std::filesystem::remove_all(temp_dir()); });
        return s;
    }();
    return *dir;
}

// Written readable by the owner only, as files of passwords must be.
inline std::string write_file(const std::string &name, const std::string &text)
{
    std::string path = temp_dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    return path;
}

// The whole of a file, empty when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A program of this build, by its path below the build directory.
inline std::string binary(const std::string &relative)
{
    const char *dir = std::getenv("QN_TEST_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/" + relative;
}

inline std::string serve_binary() { return binary("tools/serve/quilan-serve"); }

// The path of a program found in PATH or the system's program folders, ""
// when there is none.
inline std::string find_program(const std::string &name)
{
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/usr/local/sbin:/sbin:/usr/bin:/bin";
    std::istringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        const std::string path = dir + "/" + name;
        if (!dir.empty() && access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

// Called in a child right after fork (parent: the forking process's pid
// taken before it): the child gets `signal` when the thread that forked it
// ends, so that no program outlives a process that crashed before stopping
// it. (A program that stops children of its own on SIGTERM, nginx's master
// process, is given SIGTERM.)
inline void end_with_parent(pid_t parent, int signal = SIGKILL)
{
    prctl(PR_SET_PDEATHSIG, signal);
    if (getppid() != parent)
        _exit(127);
}

// A "kB" figure of /proc/<pid>/status (field "VmRSS", "VmHWM", "VmSize"...;
// pid 0: this process), or -1 when it cannot be read.
inline long status_kb(const char *field, pid_t pid = 0)
{
    std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
    const std::string key = std::string(field) + ":";
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + key.size());
    return -1;
}

// The threads of this process (the entries of /proc/self/task), or -1.
inline int thread_count()
{
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

// In a child: runs the program argv[0] with argv; 127 when it cannot.
// A program to run and its environment, made ready before fork: the child
// of a process with threads must not allocate (another thread may hold the
// allocator's lock at the fork, and the child would wait for it forever).
// env_changes: "NAME=value" sets NAME, a bare "NAME" removes it.
class exec_plan {
public:
    explicit exec_plan(std::vector<std::string> argv,
                       const std::vector<std::string> &env_changes = {})
        : argv_(std::move(argv))
    {
        auto name_of = [](const std::string &e) { return e.substr(0, e.find('=')); };
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            bool changed = false;
            for (const std::string &c : env_changes)
                changed = changed || name_of(c) == name_of(entry);
            if (!changed)
                env_.push_back(entry);
        }
        for (const std::string &c : env_changes)
            if (c.find('=') != std::string::npos)
                env_.push_back(c);
        for (std::string &a : argv_)
            argv_ptrs_.push_back(a.data());
        argv_ptrs_.push_back(nullptr);
        for (std::string &e : env_)
            env_ptrs_.push_back(e.data());
        env_ptrs_.push_back(nullptr);
    }
    char *const *argv() const { return argv_ptrs_.data(); }
    char *const *envp() const { return env_ptrs_.data(); }

private:
    std::vector<std::string> argv_, env_;
    std::vector<char *> argv_ptrs_, env_ptrs_;
};

// In the child after fork: runs the plan's program, or ends with 127.
[[noreturn]] inline void exec_program(const exec_plan &plan)
{
    execve(plan.argv()[0], plan.argv(), plan.envp());
    _exit(127);
}

// Whether the child has ended; an ended one is waited for, and its
// waitpid status (or -1 when waitpid failed) goes to *status.
inline bool has_ended(pid_t pid, int *status)
{
    int s = 0;
    const pid_t r = waitpid(pid, &s, WNOHANG);
    if (r == 0)
        return false;
    *status = r == pid ? s : -1;
    return true;
}

// Runs check in a child process of its own, for a check that must not
// change the test process (resource limits, all descriptors taken, another
// user); SIGALRM ends the child after limit_s seconds. True when check
// returned true in time.
inline bool passes_in_child(const std::function<bool()> &check, unsigned limit_s = 10)
{
    const pid_t parent = getpid();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        end_with_parent(parent);
        alarm(limit_s);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// SIGTERM, then at most timeout_ms for the child to end (SIGKILL after
// that); its exit status, -1 when it had to be killed or did not exit.
inline int stop_child(pid_t pid, int timeout_ms)
{
    kill(pid, SIGTERM);
    const int64_t deadline = now_ms() + timeout_ms;
    int status = 0;
    pid_t r = 0;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && now_ms() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (r == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qn_test

#endif
