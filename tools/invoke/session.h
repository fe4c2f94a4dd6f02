// Opening a configured handle and building the request of quilan-invoke.
#ifndef QN_INVOKE_SESSION_H
#define QN_INVOKE_SESSION_H

#include <string>

#include "options.h"

namespace invoke {

// A handle set up from the options; null with a message in *err.
qn_server_t *open_handle(const Options &opt, const std::string &password, std::string *err);
// The request element: read from the request file or built from API and
// NAME VALUE pairs; null with a message in *err.
qn_elem_t *build_request(const Options &opt, std::string *err);
// Runs the repeated calls and prints the figures; the exit status.
int run_load(const Options &opt, const std::string &password, const qn_elem_t *request);

} // namespace invoke

#endif
