// The commands of quilan-admin: each runs on one appliance and prints its
// output; on several hosts the statistics run through the multi-host
// runner and the other commands on a thread per host.
#ifndef QN_ADMIN_COMMANDS_H
#define QN_ADMIN_COMMANDS_H

#include <cstdio>
#include <string>
#include <vector>

#include "quilan/quilan.h"

namespace admin {

struct Host {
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

struct Run {
    std::vector<Host> hosts;
    AuthInfo *auth;
    int timeout;               // seconds, for the multi-host runs
    bool https = false;
    std::vector<std::string> args; // the command and its arguments
};

// Runs the command; the exit status (qn_tools::ExitStatus).
int run_command(const Run &run);
void print_commands(FILE *to);

} // namespace admin

#endif
