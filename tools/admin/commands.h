// The commands of quilan-admin: each runs on one appliance and prints its
// output, or on several at once, each host within its time budget.
#ifndef QN_ADMIN_COMMANDS_H
#define QN_ADMIN_COMMANDS_H

#include <string>
#include <vector>

#include "quilan/quilan.h"

namespace admin {

struct Host {
    std::string name;
    int port;
};

struct Run {
    std::vector<Host> hosts;
    AuthInfo *auth;
    int timeout;               // seconds: the budget of every host's run
    bool timeout_given = false; // -T was given (it then bounds a single host too)
    bool https = false;
    std::vector<std::string> args; // the command and its arguments
};

// Runs the command; the exit status (0 passed, 1 failed, 2 usage).
int run_command(const Run &run);
void print_commands();

} // namespace admin

#endif
