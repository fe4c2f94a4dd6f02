// Opening a configured handle and judging what came back.
#ifndef QN_INVOKE_SESSION_H
#define QN_INVOKE_SESSION_H

#include <cstdio>
#include <string>

#include "exit_status.h"
#include "options.h"

namespace invoke {

// The user and password of the calls; no user, no credentials.
struct credentials {
    std::string user, password;
};

// A handle set up from the options; null with a message in *err.
qn_server_t *open_handle(const options &opt, const credentials &cred, std::string *err);
// "host:port" of the call ("[::1]:443" for an IPv6 address).
std::string endpoint(const options &opt);
// The exit status of a result: a results element, or the root of a batch
// reply whose every results element counts. Each failure is told on
// standard error with the endpoint, its error number and reason.
qn_tools::exit_status judge_result(const options &opt, const qn_elem_t *result);
// Runs the repeated calls and prints the figures to out; the exit status.
int run_load(const options &opt, const credentials &cred, const qn_elem_t *request, FILE *out);

}  // namespace invoke

#endif
