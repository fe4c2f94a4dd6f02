#include "limits.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace qn_tools {

bool apply_limits(qn_server_t *s, const CallLimits &limits, std::string *err)
{
    // The library bounds each connect, read and write by the handle's
    // time-out; the whole call is held to --max-time by making that
    // time-out no longer than it.
    int timeout = limits.connect_timeout_s;
    if (limits.max_time_s > 0) {
        const int whole = static_cast<int>(std::ceil(limits.max_time_s));
        if (timeout == 0 || whole < timeout)
            timeout = whole;
    }
    if (!qn_server_set_timeout(s, timeout)) {
        *err = std::string("the handle refused the time-out: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool apply_appliance_limits(const CallLimits &limits, std::string *err)
{
    (void)limits;
    (void)err;
    return true;
}

}  // namespace qn_tools
