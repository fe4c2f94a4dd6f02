// Programs started on a pseudo-terminal of their own, for the tests of
// prompts and of output to a terminal (link the test with util).
#ifndef QN_TEST_SUPPORT_TERMINAL_H
#define QN_TEST_SUPPORT_TERMINAL_H

#include <pty.h>
#include <unistd.h>

#include "support/child.h"

namespace qn_test {

// A program running on a new pseudo-terminal: its pid, the master side and
// the terminal's name; pid -1 when it could not be started.
struct terminal_child {
    pid_t pid = -1;
    int master = -1;
    char name[128] = {};
};

// Starts plan's program on a new pseudo-terminal; the child ends with the
// thread that started it (end_with_parent).
inline terminal_child start_on_terminal(const exec_plan &plan)
{
    terminal_child t;
    const pid_t parent = getpid();
    t.pid = forkpty(&t.master, t.name, nullptr, nullptr);
    if (t.pid == 0) {
        end_with_parent(parent);
        exec_program(plan);
    }
    return t;
}

}  // namespace qn_test

#endif
