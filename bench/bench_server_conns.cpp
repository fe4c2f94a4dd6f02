// The server section's connection parts: wrk at 64 connections with and
// without 10,000 idle kept-alive connections held open, and one client's
// sequential calls with and without 8 and 1,000 silent connections.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_server.h"
#include "harness.h"
#include "held_conns.h"
#include "probe_calls.h"
#include "quilan/results.h"

namespace bench {
namespace {

// Measures what a crowd of held connections costs the clients that do real work. Both parts follow
// one path: start a server, take a baseline, open the extra connections with held_connections,
// repeat the same load, then ask how many are still open. Baseline and second run use the same
// server process, so the held connections are the intended difference between them. The first part
// compares wrk's good requests per second and p99, the second the slowest call of
// sequential_calls, and each prints its verdict with note().
constexpr int kIdleConnections = 10000;
constexpr int kLoadConnections = 64;
constexpr int kSilentCounts[] = {8, 1000};
// The well-behaved client: calls for about this long, at least kMinCalls,
// each given up after kCallTimeoutS.
constexpr double kCallBudgetS = 1.0;
constexpr int kMinCalls = 3;
constexpr int kCallTimeoutS = 1;
// "A few milliseconds": how much later than without the silent
// connections the slowest call may end.
constexpr double kDelayTargetMs = 5.0;

// Connections the benchmark may hold beside its own descriptors.
int connection_room()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return 0;
    // The limit is capped at 1 << 20 before the cast because an unlimited value would not fit an
    // int, and 256 descriptors are then set aside. A limit of 1024 leaves 768; one below 256 gives
    // a negative number, which run_server_idle raises to 0.
    return static_cast<int>(std::min<rlim_t>(r.rlim_cur, 1 << 20)) - 256;
}

std::string counts(const held_report &h, bool silent)
{
    std::string s =
        std::to_string(h.wanted) + " opened: " + std::to_string(h.connected) + " connected";
    if (!silent)
        s += ", " + std::to_string(h.answered) + " answered 2xx and kept, " +
             std::to_string(h.waiting) + " still waiting for their reply";
    s += ", " + std::to_string(h.refused) + " refused with a status, " + std::to_string(h.closed) +
         " closed by the server, " + std::to_string(h.failed) + " not connected";
    return s;
}

// Sequential server-version calls, each on a new connection.
call_figures sequential_calls(const server_env &env, int port)
{
    call_figures f;
    qn_server_t *s = open_client(env, port, false, kCallTimeoutS);
    qn_elem_t *request = qn_elem_new("server-version");
    std::vector<double> times;
    const double start = now();
    while (static_cast<int>(times.size()) < kMinCalls || now() - start < kCallBudgetS)
        times.push_back(timed_call(s, request, &f));
    qn_elem_free(request);
    qn_server_close(s);
    sum_up(times, &f);
    return f;
}

void print_calls(const std::string &name, const call_figures &f) { note(describe(name, f)); }

}  // namespace

void run_server_idle(server_env &env)
{
    section("server: " + std::to_string(kLoadConnections) + " connections under wrk, with and " +
            "without " + std::to_string(kIdleConnections) + " idle kept-alive connections");
    int idle = kIdleConnections;
    const int room = connection_room();
    // Too low a descriptor limit shrinks the run instead of ending it. The section title has
    // already named the full count, so the note has to give the real one.
    if (room < idle) {
        idle = std::max(0, room);
        note("RLIMIT_NOFILE allows only " + std::to_string(idle) + " idle connections");
    }
    serve_process server;
    if (!start_default_serve(env, server)) {
        note("quilan-serve did not start; part skipped");
        return;
    }
    // The baseline must come before held.open(), while the server has no idle connections yet.
    const wrk_result without = env.wrk.run(server.http_port(), kLoadConnections, env.wrk_threads,
                                           env.seconds, env.wrk_timeout_s);
    print_wrk("quilan-serve, no idle connections", without, nullptr, nullptr, false);

    // Each idle connection makes one server-version call and then stays
    // open without another request.
    held_connections held;
    const double t0 = now();
    const held_report h = held.open(server.http_port(), idle, env.version_request, 20.0);
    char took[64];
    std::snprintf(took, sizeof took, " (%.1f s)", now() - t0);
    note(counts(h, false) + took);
    const wrk_result with = env.wrk.run(server.http_port(), kLoadConnections, env.wrk_threads,
                                        env.seconds, env.wrk_timeout_s);
    // Asked directly after the load and before the report is printed, so the count belongs to the
    // moment the run ended.
    const int open_after = held.still_open();
    print_wrk("quilan-serve, with the idle connections", with, without.ok ? &without : nullptr,
              "without", false);
    if (with.ok && without.ok) {
        // A baseline of zero gives ratio 0 instead of a division by zero, and that reads as
        // MISSED. With 9,000 good requests per second against 10,000 the ratio is 0.90, which just
        // meets the target.
        const double rps_ratio = good_rps(without) > 0 ? good_rps(with) / good_rps(without) : 0;
        const double p99_ratio = without.p99_ms > 0 ? with.p99_ms / without.p99_ms : 0;
        // A p99 of refusals says nothing of the calls: judged on replies
        // that all passed only.
        const bool p99_met = p99_ratio > 0 && p99_ratio <= 1.1 && with.bad_status == 0;
        char line[256];
        std::snprintf(line, sizeof line,
                      "with / without: req/s %.2f (target >= 0.90: %s), p99 %.2f%s (target <= "
                      "1.10: %s)",
                      rps_ratio, rps_ratio >= 0.9 ? "met" : "MISSED", p99_ratio,
                      with.bad_status ? " of refusals" : "", p99_met ? "met" : "MISSED");
        note(line);
    }
    // The total is answered plus waiting, so connections that were refused, closed or never
    // connected while opening are not counted as lost during the run.
    note(std::to_string(open_after) + " of the " + std::to_string(h.answered + h.waiting) +
         " held connections still open after the run");
}

void run_server_silent(server_env &env)
{
    // Each count gets its own server and its own baseline, so the 1,000 run carries nothing over
    // from the 8 run. A server that does not start ends the whole part, later counts included.
    for (const int n : kSilentCounts) {
        section("server: one client's sequential calls (a new connection each), with and " +
                std::string("without ") + std::to_string(n) + " silent connections");
        serve_process server;
        if (!start_default_serve(env, server)) {
            note("quilan-serve did not start; part skipped");
            return;
        }
        const call_figures without = sequential_calls(env, server.http_port());
        held_connections silent;
        const held_report h = silent.open(server.http_port(), n, "", 10.0);
        // Let the server take them in before the client calls.
        usleep(100000);
        const call_figures with = sequential_calls(env, server.http_port());
        const int open_after = silent.still_open();
        note("silent connections: " + counts(h, true) + "; " + std::to_string(open_after) +
             " still open after the calls");
        print_calls("without", without);
        print_calls("with " + std::to_string(n) + " silent", with);
        // Single slowest calls are compared, so one held-up call is enough to miss the target. 3.0
        // ms without and 7.5 ms with is a delay of 4.5 ms and meets it, provided no call failed; a
        // negative delay meets it as well.
        const double delay = with.max_ms - without.max_ms;
        char line[200];
        std::snprintf(line, sizeof line,
                      "slowest call %.1f ms against %.1f ms without, %d failed (target: at most "
                      "%.0f ms more and none failed: %s)",
                      with.max_ms, without.max_ms, with.failed, kDelayTargetMs,
                      delay <= kDelayTargetMs && with.failed == 0 ? "met" : "MISSED");
        note(line);
    }
}

}  // namespace bench
