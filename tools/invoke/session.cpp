// One call of quilan-invoke: the handle set up from the options, and the
// failures of the result told.
#include "session.h"

#include <cerrno>
#include <cstring>

#include "limits.h"
#include "quilan/quilan.hpp"

namespace invoke {
namespace {

bool set_tls(qn_server_t *s, const options &opt)
{
    const qn_tools::tls_options &tls = opt.tls;
    if (!qn_server_set_server_cert_verification(s, tls.insecure ? 0 : 1))
        return false;
    if (!tls.ca_file.empty() && !qn_server_set_ca_certs(s, tls.ca_file.c_str()))
        return false;
    if (!tls.ca_dir.empty() && !qn_server_set_ca_dir(s, tls.ca_dir.c_str()))
        return false;
    if (!tls.cert_file.empty()) {
        if (!qn_server_set_client_cert_and_key(
                s, tls.cert_file.c_str(), tls.key_file.empty() ? nullptr : tls.key_file.c_str(),
                ""))
            return false;
        // Over HTTPS the certificate is the credential.
        if (opt.transport == QN_SERVER_TRANSPORT_HTTPS)
            qn_server_set_style(s, QN_STYLE_CERTIFICATE);
    }
    return true;
}

}  // namespace

qn_server_t *open_handle(const options &opt, const credentials &cred, std::string *err)
{
    qn_server_t *s = qn_server_open(opt.host.c_str(), opt.major, opt.minor);
    if (!s) {
        *err = std::string("cannot open a handle: ") + std::strerror(errno);
        return nullptr;
    }
    const bool session =
        opt.transport == QN_SERVER_TRANSPORT_QLP || opt.transport == QN_SERVER_TRANSPORT_QLPS;
    // The transport goes first: HTTPS cannot be chosen once a time-out is
    // set, and a session transport drops the TLS settings.
    bool ok = qn_server_set_server_type(s, opt.server_type);
    if (ok && session)
        ok = qn_server_set_transport_type(s, opt.transport, nullptr) &&
             qn_server_set_port(s, opt.effective_port()) && qn_server_set_host_lookup(s, 1);
    else if (ok)
        ok = qn_server_set_transport(s, opt.transport, nullptr, opt.effective_port());
    ok = ok && qn_server_namespace(s, opt.ns.c_str()) &&
         qn_server_set_caller_app_name(s, "quilan-invoke");
    if (ok && !cred.user.empty())
        ok = qn_server_set_admin_user(s, cred.user.c_str(), cred.password.c_str());
    if (ok && opt.keep_alive)
        ok = qn_server_set_keep_alive(s, 1);
    if (ok && opt.tls_transport())
        ok = set_tls(s, opt);
    if (!ok) {
        *err = std::string("the handle refused a setting: ") + std::strerror(errno);
        qn_server_close(s);
        return nullptr;
    }
    if (!qn_tools::apply_limits(s, opt.limits, err)) {
        qn_server_close(s);
        return nullptr;
    }
    return s;
}

std::string endpoint(const options &opt)
{
    const std::string port = std::to_string(opt.effective_port());
    if (opt.host.find(':') != std::string::npos)
        return "[" + opt.host + "]:" + port;
    return opt.host + ":" + port;
}

void report_failures(const options &opt, const qn_elem_t *result)
{
    auto report = [&](const qn_elem_t *r) {
        quilan::ElemRef ref(const_cast<qn_elem_t *>(r));
        if (!ref.passed())
            std::fprintf(stderr, "%s: %s: failed: errno %d: %s\n", kTool, endpoint(opt).c_str(),
                         ref.error_number(), ref.reason().c_str());
    };
    const char *name = result->name ? result->name : "";
    if (std::strcmp(name, "results") == 0) {
        report(result);
    } else {
        // A batch: every results element under the reply root.
        for (const qn_elem_t *c = result->children; c; c = c->next)
            if (c->name && std::strcmp(c->name, "results") == 0)
                report(c);
    }
}

}  // namespace invoke
