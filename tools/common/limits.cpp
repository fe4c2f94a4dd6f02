// The call limits of the command line, handed to a handle or to the
// appliance client.
#include "limits.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace qn_tools {

namespace {

int milliseconds(double seconds) { return static_cast<int>(std::ceil(seconds * 1000)); }

}  // namespace

bool apply_limits(qn_server_t *s, const call_limits &limits, std::string *err)
{
    // The handle's time-out bounds the connect and each read and write;
    // the deadline the whole call.
    if (!qn_server_set_timeout(s, limits.connect_timeout_s) ||
        !qn_server_set_call_deadline(s, milliseconds(limits.max_time_s)) ||
        !qn_server_set_max_reply_size(s, limits.max_reply)) {
        *err = std::string("the handle refused a limit: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool apply_appliance_limits(const call_limits &limits, std::string *err)
{
    if (jv_api_set_limits(milliseconds(limits.max_time_s), limits.max_reply) != JV_API_SUCCESS) {
        *err = "the appliance client refused the limits";
        return false;
    }
    return true;
}

}  // namespace qn_tools
