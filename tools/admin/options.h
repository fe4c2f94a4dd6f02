// Command-line options of quilan-admin.
#ifndef QN_ADMIN_OPTIONS_H
#define QN_ADMIN_OPTIONS_H

#include <string>
#include <vector>

#include "commands.h"
#include "credentials.h"
#include "limits.h"
#include "report.h"
#include "tls_options.h"

namespace admin {

constexpr char kTool[] = "quilan-admin";

struct settings {
    std::vector<std::string> hosts;  // as given; none: 127.0.0.1
    int port = 80;
    credential_sources credentials;
    bool https = false;
    qn_tools::tls_options tls;
    qn_tools::call_limits limits;
    double budget_s = 10;
    bool budget_given = false;
    output_format format = output_format::text;
    bool verbose = false;
    arg_list args;  // the command and its arguments
};

// Fills st from argv. -1 when the command is to be run; otherwise the exit
// status (0 after --help or --version, 2 after a usage error, which has
// been printed).
int parse_options(int argc, char **argv, settings *st);

}  // namespace admin

#endif
