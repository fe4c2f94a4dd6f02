// The exit status of a command's outcome on one appliance.
#include "outcome.h"

namespace admin {

qn_tools::exit_status exit_status_of(const outcome &o)
{
    return qn_tools::classify_appliance(o.code, o.tls, o.too_large);
}

}  // namespace admin
