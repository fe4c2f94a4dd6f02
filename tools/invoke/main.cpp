// quilan-invoke: calls an API on a server and prints the result as XML.
// Exit status: 0 when the call passed, 1 when it failed, 2 for a usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "password.h"
#include "quilan/quilan.hpp"
#include "session.h"

namespace invoke {

qn_server_t *open_handle(const Options &opt, const std::string &password, std::string *err)
{
    qn_server_t *s = qn_server_open(opt.host.c_str(), opt.major, opt.minor);
    if (!s) {
        *err = std::string("cannot open a handle: ") + std::strerror(errno);
        return nullptr;
    }
    bool session = opt.transport == QN_SERVER_TRANSPORT_QLP || opt.transport == QN_SERVER_TRANSPORT_QLPS;
    // The transport goes first: HTTPS cannot be chosen once a time-out is set.
    bool ok = qn_server_set_server_type(s, opt.server_type);
    if (ok && session) {
        ok = qn_server_set_transport_type(s, opt.transport, nullptr) &&
             (!opt.port || qn_server_set_port(s, opt.port));
    } else if (ok) {
        int port = opt.port ? opt.port : opt.transport == QN_SERVER_TRANSPORT_HTTP ? 80 : 443;
        ok = qn_server_set_transport(s, opt.transport, nullptr, port);
    }
    ok = ok && qn_server_set_timeout(s, opt.timeout) && qn_server_namespace(s, opt.ns.c_str()) &&
         qn_server_set_caller_app_name(s, "quilan-invoke");
    if (ok && !opt.user.empty())
        ok = qn_server_set_admin_user(s, opt.user.c_str(), password.c_str());
    if (ok && opt.keep_alive)
        ok = qn_server_set_keep_alive(s, 1);
    if (ok && !opt.cert_file.empty()) {
        ok = qn_server_set_client_cert_and_key(s, opt.cert_file.c_str(),
                                               opt.key_file.empty() ? nullptr : opt.key_file.c_str(), "");
        if (ok)
            qn_server_set_style(s, QN_STYLE_CERTIFICATE);
    }
    if (ok && opt.verify)
        ok = qn_server_set_server_cert_verification(s, 1) &&
             qn_server_set_hostname_verification(s, opt.verify_host ? 1 : 0);
    if (ok && !opt.ca_file.empty())
        ok = qn_server_set_ca_certs(s, opt.ca_file.c_str());
    if (!ok) {
        *err = std::string("the handle refused a setting: ") + std::strerror(errno);
        qn_server_close(s);
        return nullptr;
    }
    return s;
}

qn_elem_t *build_request(const Options &opt, std::string *err)
{
    if (!opt.request_file.empty()) {
        std::string text;
        if (!qn_tools::read_input(opt.request_file, &text)) {
            *err = "cannot read " + opt.request_file;
            return nullptr;
        }
        qn_elem_t *e = qn_vorn_get_elem_from_raw_xmlinput(text.c_str());
        if (!e)
            *err = "the request is not a well-formed XML document";
        return e;
    }
    quilan::Elem req(opt.api.c_str());
    if (!req) {
        *err = "out of memory";
        return nullptr;
    }
    for (size_t i = 0; i + 1 < opt.pairs.size(); i += 2)
        if (!req.add(opt.pairs[i].c_str(), opt.pairs[i + 1])) {
            *err = "bad input name: " + opt.pairs[i];
            return nullptr;
        }
    return req.release();
}

} // namespace invoke

int main(int argc, char **argv)
{
    invoke::Options opt;
    std::string err;
    if (!invoke::parse_options(argc, argv, &opt, &err)) {
        if (!err.empty())
            std::fprintf(stderr, "quilan-invoke: %s\n", err.c_str());
        invoke::print_usage(argv[0]);
        return 2;
    }
    if (opt.trace)
        setenv("XMLDEBUG", "1", 1);
    std::string password;
    if (!opt.user.empty())
        password = tools::read_password(opt.password_env.c_str(), "Password: ");

    quilan::Library lib;
    if (!lib.ok()) {
        std::fprintf(stderr, "quilan-invoke: %s\n", lib.error());
        return 1;
    }
    quilan::Elem request(invoke::build_request(opt, &err));
    if (!request) {
        std::fprintf(stderr, "quilan-invoke: %s\n", err.c_str());
        return 2;
    }
    if (opt.repeat > 1 || opt.concurrency > 1)
        return invoke::run_load(opt, password, request.get());

    qn_server_t *s = invoke::open_handle(opt, password, &err);
    if (!s) {
        std::fprintf(stderr, "quilan-invoke: %s\n", err.c_str());
        return 1;
    }
    quilan::Elem result(qn_server_invoke_elem(s, request.get()));
    qn_server_close(s);
    if (!result) {
        std::fprintf(stderr, "quilan-invoke: no result: %s\n", std::strerror(errno));
        return 1;
    }
    std::fputs(result.xml().c_str(), stdout);
    if (result.name() == "results" && !result.passed()) {
        std::fprintf(stderr, "quilan-invoke: failed: errno %d: %s\n", result.error_number(),
                     result.reason().c_str());
        return 1;
    }
    return 0;
}
