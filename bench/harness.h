// Timing harness of the benchmarks: best-of-repeats timing after a warm-up,
// and one printed line per figure with its ratio to a reference.
#ifndef QUILAN_BENCH_HARNESS_H
#define QUILAN_BENCH_HARNESS_H

#include <cstddef>
#include <functional>
#include <string>

namespace bench {

// Seconds per call of fn: one warm-up call, then repeats until about
// `budget` seconds have passed (at least `min_reps` calls); the fastest call
// counts, which is the least disturbed by the rest of the machine.
double time_best(const std::function<void()> &fn, double budget = 0.5, int min_reps = 3);

// As time_best, with untimed set-up and tear-down around every call.
double time_best_around(const std::function<void()> &setup, const std::function<void()> &fn,
                        const std::function<void()> &teardown, double budget = 0.5,
                        int min_reps = 3);

// Seconds per call of a reference and of fn, timed in turn (reference,
// then set-up, fn, tear-down, untimed around fn) so that both see the same
// state of a shared machine; the fastest call of each counts.
struct times_in_turn {
    double reference;
    double measured;
};
times_in_turn time_best_in_turn(const std::function<void()> &reference,
                                const std::function<void()> &setup, const std::function<void()> &fn,
                                const std::function<void()> &teardown, double budget = 0.5,
                                int min_reps = 3);

// Monotonic clock in seconds.
double now();

// Prints a section heading.
void section(const std::string &title);

// Prints "name  value unit  ratio to reference (target)". ratio <= 0 prints
// no ratio; target <= 0 prints none. Higher values are better.
void row(const std::string &name, double value, const char *unit, double ratio = 0,
         const char *reference = nullptr, double target = 0);

// Prints a free-form note line under the current section.
void note(const std::string &text);

// Whether the section named `name` was asked for on the command line.
bool wanted(const char *name);
void set_wanted(int argc, char **argv);

// Keeps a value alive so the optimiser cannot drop the work producing it.
template <typename T> inline void keep(T &&v) { asm volatile("" : : "g"(&v) : "memory"); }

}  // namespace bench

#endif
