// The commands of quilan-admin: their table, and one command's run on one
// appliance through the appliance client.
#ifndef QN_ADMIN_COMMANDS_H
#define QN_ADMIN_COMMANDS_H

#include <cstdio>
#include <string>
#include <vector>

#include "host.h"
#include "outcome.h"

namespace admin {

using arg_list = std::vector<std::string>;

// Whether args (the command and its arguments) name a command with the
// arguments it takes.
bool valid_command(const arg_list &args);

// The commands' synopses for --help and usage errors.
void print_commands(FILE *to);

// Runs the command on h; input is the body that configure sends. timeout
// (seconds, 0 for none) is the budget that a time-out is reported against.
outcome run_command(const appliance_host &h, const arg_list &args, const std::string &input,
                    int timeout);

}  // namespace admin

#endif
