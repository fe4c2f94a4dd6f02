// The exit status of a command's outcome on one appliance, by its kind.
#include "outcome.h"

namespace admin {

qn_tools::exit_status exit_status_of(const outcome &o)
{
    using namespace qn_tools;
    switch (o.kind) {
        case QN_KIND_PASSED: return kExitOk;
        case QN_KIND_RESOLVE:
        case QN_KIND_CONNECT: return kExitConnect;
        // A connection lost before the reply was whole leaves no reply.
        case QN_KIND_CONNECTION_LOST:
        case QN_KIND_BAD_REPLY:
        case QN_KIND_TOO_LARGE: return kExitBadReply;
        case QN_KIND_TIMED_OUT: return kExitTimeout;
        case QN_KIND_TLS:
        case QN_KIND_CERTIFICATE: return kExitTls;
        case QN_KIND_AUTH: return kExitAuth;
        default: return kExitFailed;  // api, no-memory, invalid
    }
}

}  // namespace admin
