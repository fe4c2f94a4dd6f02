// What both invocation transports share: the connection type of a transport,
// the XMLDEBUG switch, the debug print of the request and the bounds of a
// call.
#include <cstdio>
#include <cstdlib>

#include "client/transport.h"
#include "platform/ssock.h"
#include "platform/support.h"
#include "quilan/reply.h"

namespace {

// Indexed by qn_server_transport_t.
constexpr ssock_type_t qn_server_transport_map[] = {
    SSOCK_TYPE_PLAIN,  // QN_SERVER_TRANSPORT_HTTP
    SSOCK_TYPE_TLS,    // QN_SERVER_TRANSPORT_HTTPS
    SSOCK_TYPE_PLAIN,  // QN_SERVER_TRANSPORT_QLP
    SSOCK_TYPE_TLS,    // QN_SERVER_TRANSPORT_QLPS
};

}  // namespace

extern "C" {

// Looks the transport up in the table above, whose order must follow the enum: a new transport
// needs its entry at the same position.
ssock_type_t qn_server_transport_conn_type(qn_server_transport_t transport)
{
    // As unsigned, a negative value turns huge (-1 becomes 4294967295), so the single comparison
    // below guards both ends of the table.
    auto t = static_cast<unsigned>(transport);
    if (t >= sizeof qn_server_transport_map / sizeof qn_server_transport_map[0])
        return SSOCK_TYPE_PLAIN;
    return qn_server_transport_map[t];
}

// Reads the environment again on each call, so a changed XMLDEBUG counts from the next invocation.
// Any non-empty value switches it on, even "0"; unset or empty switches it off.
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

}  // extern "C"

namespace quilan::detail {

call_bounds::call_bounds(const qn_server_t *s)
    : deadline_ms_(s->call_deadline_ms), max_reply_(s->max_reply_size),
      deadline_us_(deadline_ms_ > 0 ? util_microseconds() + int64_t(deadline_ms_) * 1000 : 0)
{
    ssock_set_deadline(s->sock, deadline_us_);
}

bool call_bounds::expired() const
{
    // The test for 0 comes first: without it, a call with no deadline would count as expired at
    // once.
    return deadline_us_ != 0 && util_microseconds() >= deadline_us_;
}

void call_bounds::deadline_reason(char *buf, size_t size, const char *prefix) const
{
    snprintf(buf, size, "%s - Call deadline of %d ms passed.", prefix, deadline_ms_);
}

void call_bounds::size_reason(char *buf, size_t size, const char *prefix) const
{
    snprintf(buf, size, "%s - Reply larger than %ld bytes.", prefix, max_reply_);
}

}  // namespace quilan::detail
