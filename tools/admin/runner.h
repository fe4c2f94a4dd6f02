// Runs one command on every appliance of a quilan-admin run.
#ifndef QN_ADMIN_RUNNER_H
#define QN_ADMIN_RUNNER_H

#include <vector>

#include "commands.h"
#include "host.h"
#include "outcome.h"

namespace admin {

struct run_plan {
    std::vector<appliance_host> hosts;
    arg_list args;         // the command and its arguments
    std::string input;     // the body that configure sends, read once for all hosts
    int timeout = 0;       // seconds that a time-out is reported against; 0: none
    bool verbose = false;  // trace each host's exchange, one host after another
};

// The outcome of every host, in host order. One host runs on the calling
// thread; several at once, each within the budget that the library's
// limits set, unless the run is traced.
std::vector<outcome> run_on_hosts(const run_plan &plan);

}  // namespace admin

#endif
