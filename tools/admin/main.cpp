// quilan-admin: runs cache-appliance admin commands against one host or,
// with -H repeated, several.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"
#include "commands.h"
#include "password.h"

namespace {

void usage(const char *prog)
{
    std::fprintf(stderr,
                 "usage: %s [options] COMMAND [ARGS]...\n"
                 "options:\n"
                 "  -H HOST[:PORT]    appliance (repeat for several; default 127.0.0.1)\n"
                 "  -p PORT           port of hosts given without one (default 80)\n"
                 "  -u USER           admin user; the password comes from $QUILAN_PASSWORD\n"
                 "                    or a prompt without echo\n"
                 "  --https           talk TLS to the appliances\n"
                 "  -T SECONDS        time budget of each host's run (default 10, and\n"
                 "                    none for a single host unless given)\n",
                 prog);
    admin::print_commands();
}

// Range-checks through a long and writes *out just on success, so a refused value leaves the
// default in place.
bool to_int(const char *s, int lo, int hi, int *out)
{
    long v = 0;
    if (!qn_tools::parse_long(s, lo, hi, &v))
        return false;
    *out = static_cast<int>(v);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    admin::Run run;
    std::vector<std::string> hosts;
    std::string user;
    int port = 80;
    run.timeout = 10;
    int i = 1;
    // Stops at the first word without a leading dash, the command; options after it, such as
    // --sort, stay in the command's arguments.
    for (; i < argc && argv[i][0] == '-'; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--https") {
            jv_api_set_transport(JV_API_TRANSPORT_HTTPS, nullptr);
            // Kept in run as well, because the multi-host statistics query names the transport in
            // every host's table.
            run.https = true;
        } else if (a == "-H" && has_value) {
            hosts.push_back(argv[++i]);
        } else if (a == "-u" && has_value) {
            user = argv[++i];
        } else if (a == "-p" && has_value && to_int(argv[i + 1], 1, 65535, &port)) {
            // The condition has already stored the value, so this just steps over it. An
            // out-of-range port fails the condition and ends up as a bad option.
            i++;
        } else if (a == "-T" && has_value && to_int(argv[i + 1], 0, 86400, &run.timeout)) {
            run.timeout_given = true;
            i++;
        } else {
            if (a != "-h" && a != "--help")
                std::fprintf(stderr, "quilan-admin: bad option: %s\n", argv[i]);
            usage(argv[0]);
            return 2;
        }
    }
    if (i >= argc) {
        usage(argv[0]);
        return 2;
    }
    if (hosts.empty())
        hosts.push_back("127.0.0.1");
    // Ports are settled after all options are read, so -p counts wherever it stands: -H a -H b:81
    // -p 8080 gives a port 8080 and b port 81.
    for (const std::string &h : hosts) {
        admin::Host host{h, port};
        size_t colon = h.rfind(':');
        if (colon != std::string::npos) {
            host.name = h.substr(0, colon);
            if (!to_int(h.c_str() + colon + 1, 1, 65535, &host.port)) {
                std::fprintf(stderr, "quilan-admin: bad port in %s\n", h.c_str());
                return 2;
            }
        }
        run.hosts.push_back(host);
    }
    run.args.assign(argv + i, argv + argc);

    std::string password = user.empty() ? "" : tools::read_password("QUILAN_PASSWORD", "Password: ");
    // AuthInfo holds bare pointers into user and password, so both strings must stay unchanged and
    // alive until run_command returns.
    AuthInfo auth{const_cast<char *>(user.c_str()), const_cast<char *>(password.c_str()), nullptr};
    run.auth = &auth;

    char err[256];
    if (!qn_startup(err, sizeof err)) {
        std::fprintf(stderr, "quilan-admin: %s\n", err);
        return 1;
    }
    // run_parallel joins its threads before returning, so none of them is still in the library
    // when qn_shutdown runs.
    int rc = admin::run_command(run);
    qn_shutdown();
    return rc;
}
