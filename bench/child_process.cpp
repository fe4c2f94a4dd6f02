// Programs the benchmark starts.
#include "child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "harness.h"
#include "support/child.h"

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
    std::vector<std::string> changes = env;
    if (plain_malloc)
        changes.push_back("GLIBC_TUNABLES");
    const qn_test::exec_plan plan(argv, changes);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        qn_test::end_with_parent(parent, SIGTERM);  // never outlives the benchmark
        if (stdout_fd >= 0)
            dup2(stdout_fd, 1);
        if (stderr_fd >= 0)
            dup2(stderr_fd, 2);
        qn_test::exec_program(plan);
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
    if (!qn_test::has_ended(pid_, &status))
        return true;
    forget(pid_);
    pid_ = -1;
    status_ = status;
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

void child_process::stop(double grace_s)
{
    if (!running())
        return;
    forget(pid_);
    qn_test::stop_child(pid_, static_cast<int>(grace_s * 1000));
    pid_ = -1;
    status_ = -1;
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
