// The kind and the exit status of a command's outcome on one appliance.
#include "outcome.h"

namespace admin {

const char *kind_name(const outcome &o)
{
    switch (o.code) {
        case JV_API_SUCCESS: return "passed";
        case JV_API_TRANSPORT_ERROR: return o.tls ? "tls" : o.too_large ? "too-large" : "connect";
        case JV_API_PARSE_ERROR:
        case JV_API_VERSION_ERROR: return "bad-reply";
        case JV_API_AUTH_ERROR: return "auth";
        case JV_API_TIMEOUT_ERROR: return "timed-out";
        default: return "api";
    }
}

qn_tools::exit_status exit_status_of(const outcome &o)
{
    return qn_tools::classify_appliance(o.code, o.tls, o.too_large);
}

}  // namespace admin
