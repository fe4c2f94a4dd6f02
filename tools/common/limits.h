// Bounds of a call that the tools take from their command lines, and the
// one place where they are handed to the library.
#ifndef QN_TOOLS_LIMITS_H
#define QN_TOOLS_LIMITS_H

#include <string>

#include "quilan/quilan.h"

namespace qn_tools {

// The largest reply the tools accept unless told otherwise: 1 GiB.
constexpr long kDefaultMaxReply = 1L << 30;

struct call_limits {
    double max_time_s = 0;              // the whole call; 0 for none
    int connect_timeout_s = 30;         // the connect and each read or write
    long max_reply = kDefaultMaxReply;  // bytes of a reply body; 0 for none
};

// Sets the limits on a handle; false with a message in *err.
bool apply_limits(qn_server_t *s, const call_limits &limits, std::string *err);

// Sets the limits of every later appliance run (process-wide).
bool apply_appliance_limits(const call_limits &limits, std::string *err);

}  // namespace qn_tools

#endif
