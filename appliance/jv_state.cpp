// Module state of the appliance admin client and the calls that set it: the
// transport of single-host runs with its HTTPS options, and the limits of
// every run.
#include "appliance/jv_state.h"

#include <cstring>

jv_api_state_t jv_api = {JV_API_TRANSPORT_HTTP, {}, 0, 0};

const ssock_type_t jv_api_transport_map[2] = {SSOCK_TYPE_PLAIN, SSOCK_TYPE_TLS};

extern "C" {

jv_api_error_t jv_api_set_transport(jv_api_transport_t transport, const tqd_setopt_t *opt)
{
    switch (transport) {
        case JV_API_TRANSPORT_HTTP: jv_api.transport = transport; return JV_API_SUCCESS;
        case JV_API_TRANSPORT_HTTPS:
            jv_api.transport = transport;
            if (opt)
                jv_api.ssl.opt = *opt;
            else
                std::memset(&jv_api.ssl.opt, 0, sizeof jv_api.ssl.opt);
            return JV_API_SUCCESS;
        default: return JV_API_ERROR;
    }
}

jv_api_error_t jv_api_set_limits(int deadline_ms, long max_reply)
{
    if (deadline_ms < 0 || max_reply < 0)
        return JV_API_ERROR;
    jv_api.deadline_ms = deadline_ms;
    jv_api.max_reply = max_reply;
    return JV_API_SUCCESS;
}

}  // extern "C"
