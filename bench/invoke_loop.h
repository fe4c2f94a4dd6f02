// The C library's own call loop on one handle, shared by the round-trip
// and the Python sections: a handle for quilan-serve, and its call rate.
#ifndef QUILAN_BENCH_INVOKE_LOOP_H
#define QUILAN_BENCH_INVOKE_LOOP_H

#include <string>

#include "quilan/client.h"

namespace bench {

// A handle for 127.0.0.1:port as user/password with a 10-s time-out; the
// HTTP styles use the server type that keeps connections alive. Null when
// it cannot be made.
qn_server_t *open_bench_handle(int port, qn_style_t style, qn_server_transport_t transport,
                               bool keep_alive, const char *user, const char *password);

// Calls per second of request on s over about budget seconds; 0 with the
// reason in *failure when the first call fails.
double invoke_rate(qn_server_t *s, qn_elem_t *request, std::string *failure, double budget);

}  // namespace bench

#endif
