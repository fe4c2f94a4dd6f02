/* Module state of the cache-appliance admin client: the transport of
 * single-host runs, the options last given with HTTPS and the limits of
 * every run, set through jv_api_set_transport and jv_api_set_limits. The
 * runners and the limits read it. Not part of the public interface. */
#ifndef QUILAN_APPLIANCE_JV_STATE_H
#define QUILAN_APPLIANCE_JV_STATE_H

#include "quilan/appliance.h"

QN_BEGIN_DECLS

typedef struct jv_api_state {
    jv_api_transport_t transport;
    struct {
        tqd_setopt_t opt;
    } ssl;
    int deadline_ms; /* of every run (jv_api_set_limits); 0 for none */
    long max_reply;  /* reply body bytes of every run; 0 for none */
} jv_api_state_t;

extern jv_api_state_t jv_api;

/* Socket client type of a transport (index: JV_API_TRANSPORT_HTTP, _HTTPS). */
extern const ssock_type_t jv_api_transport_map[2];

QN_END_DECLS

#endif
