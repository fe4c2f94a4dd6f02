// quilan-admin: runs cache-appliance admin commands against one host or,
// with -H repeated, several.
#include <cstdio>
#include <string>

#include "cli.h"
#include "cli_options.h"
#include "commands.h"
#include "exit_status.h"
#include "limits.h"
#include "options.h"
#include "report.h"
#include "result_stream.h"
#include "runner.h"
#include "trace.h"

namespace {

using namespace qn_tools;
using admin::kTool;

// The process-wide TLS settings of the appliance client; false with a
// message printed.
bool set_tls(const tls_options &t)
{
    const char *ca_file = t.ca_file.empty() ? nullptr : t.ca_file.c_str();
    const char *ca_dir = t.ca_dir.empty() ? nullptr : t.ca_dir.c_str();
    const char *cert = t.cert_file.empty() ? nullptr : t.cert_file.c_str();
    const char *key = t.key_file.empty() ? nullptr : t.key_file.c_str();
    if (jv_api_set_transport(JV_API_TRANSPORT_HTTPS, nullptr) != JV_API_SUCCESS ||
        jv_api_set_ca_certs(ca_file, ca_dir) != JV_API_SUCCESS ||
        jv_api_set_client_cert(cert, key) != JV_API_SUCCESS ||
        jv_api_set_server_verification(t.insecure ? 0 : 1) != JV_API_SUCCESS) {
        std::fprintf(stderr, "%s: the TLS settings were refused\n", kTool);
        return false;
    }
    if (t.insecure)
        warn_insecure(kTool);
    return true;
}

// The run after the library's start: the settings handed to the library,
// the hosts run and their outcomes printed.
int run(const admin::settings &st, admin::run_plan &plan, FILE *out)
{
    if (st.https && !set_tls(st.tls))
        return kExitFailed;
    // The budget bounds every host's whole run, however slowly it answers.
    const bool bounded = plan.hosts.size() > 1 || st.budget_given;
    call_limits limits = st.limits;
    limits.max_time_s = bounded ? st.budget_s : 0;
    std::string err;
    if (!apply_appliance_limits(limits, &err)) {
        std::fprintf(stderr, "%s: %s\n", kTool, err.c_str());
        return kExitFailed;
    }
    plan.timeout = bounded ? static_cast<int>(st.budget_s + 0.999) : 0;
    const std::vector<admin::outcome> outcomes = admin::run_on_hosts(plan);
    admin::print_outcomes(out, st.format, plan.hosts, outcomes);
    exit_status status = kExitOk;
    for (const admin::outcome &o : outcomes)
        status = combine(status, admin::exit_status_of(o));
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    admin::settings st;
    if (int rc = admin::parse_options(argc, argv, &st); rc >= 0)
        return rc;
    admin::run_plan plan;
    if (st.hosts.empty())
        st.hosts.push_back("127.0.0.1");
    for (const std::string &h : st.hosts) {
        admin::appliance_host host;
        if (!admin::parse_host(h, st.port, &host))
            return usage_error(kTool, "bad port in " + h);
        plan.hosts.push_back(host);
    }
    if (!admin::valid_command(st.args)) {
        std::fprintf(stderr, "%s: unknown command or wrong arguments\n", kTool);
        admin::print_commands(stderr);
        std::fprintf(stderr, "Try '%s --help' for more information.\n", kTool);
        return kExitUsage;
    }
    plan.args = st.args;
    if (plan.args[0] == "configure" && !read_input(plan.args[1], &plan.input))
        return usage_error(kTool, "cannot read " + plan.args[1]);
    plan.verbose = st.verbose;
    std::string err;
    if (!admin::assign_credentials(st.credentials, &plan.hosts, &err))
        return usage_error(kTool, err);

    FILE *out = open_result_stream();
    if (st.verbose)
        admin::start_tracing();
    char buf[256];
    if (!qn_startup(buf, sizeof buf)) {
        std::fprintf(stderr, "%s: %s\n", kTool, buf);
        return close_result_stream(kTool, out, "the output", kExitFailed);
    }
    const int rc = run(st, plan, out);
    qn_shutdown();
    return close_result_stream(kTool, out, "the output", rc);
}
