// A well-behaved client of the server section: server-version calls
// through the library, each on a new connection, timed one after another
// (in a loop of the caller's, or on a thread of its own while an attack
// runs), and their latencies summed up.
#ifndef QUILAN_BENCH_PROBE_CALLS_H
#define QUILAN_BENCH_PROBE_CALLS_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"

namespace bench {

struct call_figures {
    int calls = 0, failed = 0;
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    double max_at_s = -1;  // when the slowest began, from the prober's start (-1: not kept)
    std::string first_failure;
};

// One server-version call on `s`: its time in ms; a failure is counted in
// `f` (with the first reason).
double timed_call(qn_server_t *s, qn_elem_t *request, call_figures *f);

// The percentiles of `times_ms` (sorted here) into f, with f->calls.
void sum_up(std::vector<double> &times_ms, call_figures *f);

// "name: N calls, p50 ..., p99 ..., max ..., K failed (first: ...)".
std::string describe(const std::string &name, const call_figures &f);

// Calls on a thread of its own from start() until finish(), a pause of
// pause_ms between them.
class call_prober {
public:
    call_prober(const server_env &env, int port, int timeout_s, int pause_ms);
    ~call_prober() { finish(); }
    call_prober(const call_prober &) = delete;
    call_prober &operator=(const call_prober &) = delete;
    void start();
    // Stops the calls and sums them up.
    call_figures finish();

private:
    const server_env &env_;
    int port_, timeout_s_, pause_ms_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<double> times_;
    double started_ = 0, slowest_ = -1, slowest_at_ = -1;
    call_figures figures_;
};

}  // namespace bench

#endif
