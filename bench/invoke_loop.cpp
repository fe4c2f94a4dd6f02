// The C library's call loop on one handle (invoke_loop.h).
#include "invoke_loop.h"

#include <cstring>

#include "harness.h"

namespace bench {
namespace {

bool passed(qn_elem_t *r)
{
    const char *status = r ? qn_attr_get(r, "status") : nullptr;
    return status && std::strcmp(status, "passed") == 0;
}

}  // namespace

qn_server_t *open_bench_handle(int port, qn_style_t style, qn_server_transport_t transport,
                               bool keep_alive, const char *user, const char *password)
{
    qn_server_t *s = qn_server_open("127.0.0.1", 1, 0);
    if (!s)
        return nullptr;
    qn_server_set_style(s, style);
    // Keep-alive is a setting of this server type (the /apis path).
    if (style != QN_STYLE_QLP)
        qn_server_set_server_type(s, QN_SERVER_TYPE_TRUVO);
    qn_server_set_admin_user(s, user, password);
    qn_server_set_transport_type(s, transport, nullptr);
    qn_server_set_port(s, port);
    if (keep_alive)
        qn_server_set_keep_alive(s, 1);
    qn_server_set_timeout(s, 10);
    return s;
}

double invoke_rate(qn_server_t *s, qn_elem_t *request, std::string *failure, double budget)
{
    qn_elem_t *probe = qn_server_invoke_elem(s, request);
    if (!passed(probe)) {
        const char *reason = probe ? qn_attr_get(probe, "reason") : nullptr;
        *failure = reason ? reason : "no result";
        qn_elem_free(probe);
        return 0;
    }
    qn_elem_free(probe);
    long calls = 0;
    const double t0 = now();
    while (now() - t0 < budget) {
        qn_elem_t *r = qn_server_invoke_elem(s, request);
        qn_elem_free(r);
        ++calls;
    }
    return static_cast<double>(calls) / (now() - t0);
}

}  // namespace bench
