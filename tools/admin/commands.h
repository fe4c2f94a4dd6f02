// The commands of quilan-admin: each runs on one appliance and prints its
// output, or on several at once, each host within its time budget.
#ifndef QN_ADMIN_COMMANDS_H
#define QN_ADMIN_COMMANDS_H

#include <cstdio>
#include <string>
#include <vector>

#include "limits.h"
#include "quilan/quilan.h"

namespace admin {

struct appliance_host {
    std::string name;
    int port;
    // "name:port", "[v6]:port" for an IPv6 address: how rows and errors
    // name the host.
    std::string label() const
    {
        const std::string p = std::to_string(port);
        return name.find(':') != std::string::npos ? "[" + name + "]:" + p : name + ":" + p;
    }
};

struct command_run {
    std::vector<appliance_host> hosts;
    AuthInfo *auth;
    int timeout;                 // seconds: the budget of every host's run
    bool timeout_given = false;  // -T was given (it then bounds a single host too)
    bool https = false;
    qn_tools::call_limits limits;   // max_time_s: the budget; the largest reply
    std::vector<std::string> args;  // the command and its arguments
};

// Runs the command; the exit status (qn_tools::exit_status).
int run_command(const command_run &run);
void print_commands(FILE *to);

}  // namespace admin

#endif
