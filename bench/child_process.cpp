// Programs the benchmark starts.
#include "child_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "harness.h"

namespace bench {
namespace {

// Children still running, for the signal handler (no locks there).
constexpr int kSlots = 64;
// A slot holds a pid, or 0 when free; static storage starts them all at 0.
std::atomic<pid_t> g_children[kSlots];

// Claims the first free slot by swapping 0 for the pid. When all are taken the child goes
// unrecorded, and only its parent-death signal covers it.
void remember(pid_t pid)
{
    for (auto &slot : g_children) {
        // Set anew for each slot, because a failed exchange overwrites it with the slot's value.
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid))
            return;
    }
}

void forget(pid_t pid)
{
    for (auto &slot : g_children) {
        pid_t p = pid;
        if (slot.compare_exchange_strong(p, 0))
            return;
    }
}

// Limited to atomic loads, kill and _exit, which a signal handler may use. The exit code follows
// the shell's custom: SIGTERM, 15, gives 143.
void on_signal(int sig)
{
    for (auto &slot : g_children) {
        const pid_t p = slot.load();
        if (p > 0)
            kill(p, SIGTERM);
    }
    _exit(128 + sig);
}

}  // namespace

bool child_process::start(const std::vector<std::string> &argv, int stdout_fd, int stderr_fd,
                          const std::vector<std::string> &env, bool plain_malloc)
{
    if (argv.empty() || access(argv[0].c_str(), X_OK) != 0)
        return false;
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the benchmark
        // If the parent died between fork and prctl, its death signal would never arrive, so the
        // child checks and leaves by itself.
        if (getppid() != parent)
            _exit(127);
        if (stdout_fd >= 0)
            dup2(stdout_fd, 1);
        if (stderr_fd >= 0)
            dup2(stderr_fd, 2);
        if (plain_malloc)
            unsetenv("GLIBC_TUNABLES");
        for (const auto &e : env)
            putenv(const_cast<char *>(e.c_str()));
        execv(args[0], args.data());
        // Reached only when execv fails. start() still returns true then, and the failure shows
        // later as exit code 127. _exit keeps the copied stdio buffers from being written twice.
        _exit(127);
    }
    pid_ = pid;
    status_ = -1;
    remember(pid);
    return true;
}

bool child_process::running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    // This call also reaps the child, so its status must be saved now and the pid forgotten before
    // the system can reuse it.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0)
        return true;
    forget(pid_);
    pid_ = -1;
    status_ = r > 0 ? status : -1;
    return false;
}

int child_process::wait(double timeout_s)
{
    const double end = now() + timeout_s;
    while (running()) {
        if (now() > end) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            forget(pid_);
            pid_ = -1;
            // A child killed for running too long reports -1, not the status of the kill.
            status_ = -1;
            break;
        }
        usleep(2000);
    }
    return status_;
}

void child_process::stop(int sig, double grace_s)
{
    if (!running())
        return;
    kill(pid_, sig);
    wait(grace_s);
}

void stop_children_on_signals()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace bench
