// What both invocation transports share: the connection type of a transport,
// the XMLDEBUG switch and the debug print of the request.
#include <cstdio>
#include <cstdlib>

#include "client/transport.h"
#include "quilan/reply.h"

namespace {

// Indexed by qn_server_transport_t.
constexpr ssock_type_t qn_server_transport_map[] = {
    SSOCK_TYPE_PLAIN, // QN_SERVER_TRANSPORT_HTTP
    SSOCK_TYPE_TLS,   // QN_SERVER_TRANSPORT_HTTPS
    SSOCK_TYPE_PLAIN, // QN_SERVER_TRANSPORT_QLP
    SSOCK_TYPE_TLS,   // QN_SERVER_TRANSPORT_QLPS
};

} // namespace

extern "C" {

ssock_type_t qn_server_transport_conn_type(qn_server_transport_t transport)
{
    auto t = static_cast<unsigned>(transport);
    if (t >= sizeof qn_server_transport_map / sizeof qn_server_transport_map[0])
        return SSOCK_TYPE_PLAIN;
    return qn_server_transport_map[t];
}

bool_t qn_client_xml_debug_from_env(void)
{
    const char *v = getenv("XMLDEBUG");
    int on = (v && *v) ? 1 : 0;
    __atomic_store_n(&qn_xml_debug, on, __ATOMIC_RELAXED);
    return on;
}

void qn_transport_print_input(const qn_server_t *s, const qn_request_t *req)
{
    if (s->debugstyle != QN_PRINT_DONT_PARSE)
        return;
    fputs("INPUT:\n", stdout);
    fwrite(req->doc, 1, req->doc_len, stdout);
    fputs("\n", stdout);
    fflush(stdout);
}

} // extern "C"
