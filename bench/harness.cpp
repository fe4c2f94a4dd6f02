// Timing harness of the benchmarks.
#include "harness.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace bench {

namespace {
// Times functions by their fastest run and prints the results. The three timers share one scheme:
// an untimed first round, then repetitions until both the minimum count and the time budget are
// used up, with a cap for very quick functions. The printing functions flush after each line, so
// progress shows even when the output goes to a file. set_wanted() fills this list and wanted()
// reads it, so it has to run before the first question.
std::vector<std::string> g_wanted;
}  // namespace

double now()
{
    timespec ts;
    // The monotonic clock does not jump when the system time is set; only differences between two
    // readings mean anything.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double time_best(const std::function<void()> &fn, double budget, int min_reps)
{
    fn();  // warm-up: caches, allocator arenas, page faults
    double best = 1e30;
    const double start = now();
    // With a budget of 1 s and min_reps 5, a function of 0.4 s runs five times, one of 1 ms about
    // a thousand times.
    for (int i = 0; i < min_reps || now() - start < budget; ++i) {
        const double t0 = now();
        fn();
        const double t = now() - t0;
        if (t < best)
            best = t;
        if (i > 1000000)
            break;
    }
    return best;
}

times_in_turn time_best_in_turn(const std::function<void()> &reference,
                                const std::function<void()> &setup, const std::function<void()> &fn,
                                const std::function<void()> &teardown, double budget, int min_reps)
{
    reference();
    setup();
    fn();
    teardown();
    times_in_turn best{1e30, 1e30};
    const double start = now();
    for (int i = 0; i < min_reps || now() - start < budget; ++i) {
        double t0 = now();
        reference();
        double t = now() - t0;
        if (t < best.reference)
            best.reference = t;
        setup();
        t0 = now();
        fn();
        t = now() - t0;
        teardown();
        if (t < best.measured)
            best.measured = t;
        if (i > 100000)
            break;
    }
    return best;
}

// setup and teardown are left out of the result but use up the budget: 9 ms around a 1 ms fn
// leaves about 100 repetitions in a second.
double time_best_around(const std::function<void()> &setup, const std::function<void()> &fn,
                        const std::function<void()> &teardown, double budget, int min_reps)
{
    setup();
    fn();
    teardown();
    double best = 1e30;
    const double start = now();
    for (int i = 0; i < min_reps || now() - start < budget; ++i) {
        setup();
        const double t0 = now();
        fn();
        const double t = now() - t0;
        teardown();
        if (t < best)
            best = t;
        if (i > 100000)
            break;
    }
    return best;
}

void section(const std::string &title)
{
    std::printf("\n== %s\n", title.c_str());
    std::fflush(stdout);
}

void row(const std::string &name, double value, const char *unit, double ratio,
         const char *reference, double target)
{
    std::printf("  %-44s %12.1f %-10s", name.c_str(), value, unit);
    if (ratio > 0 && reference)
        std::printf(" %7.2fx %s", ratio, reference);
    if (target > 0) {
        // The unrounded ratio is compared, so 1.496 against a target of 1.5 prints as 1.50x and
        // MISSED.
        const bool met = ratio >= target;
        std::printf(" (target >= %.2f: %s)", target, met ? "met" : "MISSED");
    }
    std::printf("\n");
    std::fflush(stdout);
}

void note(const std::string &text)
{
    std::printf("  - %s\n", text.c_str());
    std::fflush(stdout);
}

bool wanted(const char *name)
{
    // No names on the command line means that everything runs.
    if (g_wanted.empty())
        return true;
    for (const auto &w : g_wanted)
        if (w == name)
            return true;
    return false;
}

void set_wanted(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-')
            g_wanted.emplace_back(argv[i]);
}

}  // namespace bench
