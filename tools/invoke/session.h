// Opening a configured handle and telling what failed.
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
// Tells each failed result on standard error with the endpoint, its error
// number and reason: the result itself, or every results element of a
// batch reply's root.
void report_failures(const options &opt, const qn_elem_t *result);
// Runs the repeated calls and prints the figures to out; the exit status.
int run_load(const options &opt, const credentials &cred, const qn_elem_t *request, FILE *out);

}  // namespace invoke

#endif
