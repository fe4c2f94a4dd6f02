// Programs the benchmark starts (load generators, probes): each one gets
// SIGTERM when the benchmark dies, and is stopped when its object goes.
// quilan-serve and nginx are started through the tests' helpers
// (serve_peer.h, nginx_peer.h).
#ifndef QUILAN_BENCH_CHILD_PROCESS_H
#define QUILAN_BENCH_CHILD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

class child_process {
public:
    child_process() = default;
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;
    ~child_process() { stop(); }

    // Starts argv[0] (a path) with argv. Its standard output goes to
    // stdout_fd and its standard error to stderr_fd (-1: the benchmark's);
    // `env` entries ("NAME=value") are added to its environment and
    // GLIBC_TUNABLES is taken out when plain_malloc is set (the tests'
    // exec_plan, support/child.h). False when the program could not be
    // started.
    bool start(const std::vector<std::string> &argv, int stdout_fd = -1, int stderr_fd = -1,
               const std::vector<std::string> &env = {}, bool plain_malloc = false);
    pid_t pid() const { return pid_; }
    // Whether it has not exited yet.
    bool running();
    // Waits up to timeout_s for it to exit, then kills it; its exit status
    // (as waitpid gives it), or -1.
    int wait(double timeout_s);
    // SIGTERM, and up to grace_s for it to end, then SIGKILL.
    void stop(double grace_s = 5.0);

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// On SIGINT, SIGTERM or SIGHUP of the benchmark: stops every child still
// running, then exits.
void stop_children_on_signals();

}  // namespace bench

#endif
