// quilan-admin -v: each host's exchange on standard error.
//
// The library's public traces show the exchange: the HTTP trace
// (http_set_snoop) the request as written, its Authorization value masked,
// and the reply's header lines; the XML debug switch (qn_xml_debug) the
// reply's body as it is read. The HTTP trace writes to standard output,
// which is standard error while the hosts run (result_stream).
#ifndef QN_ADMIN_TRACE_H
#define QN_ADMIN_TRACE_H

#include "commands.h"
#include "host.h"
#include "outcome.h"

namespace admin {

// Turns the library's traces on, standard output unbuffered so that they
// come in the order of the exchange. Before anything is written to
// standard output.
void start_tracing();

// The lines around one host's trace.
void trace_before(const appliance_host &h, const arg_list &args);
void trace_after(const appliance_host &h, const outcome &o);

}  // namespace admin

#endif
