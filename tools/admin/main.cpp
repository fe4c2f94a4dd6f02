// quilan-admin: runs cache-appliance admin commands against one host or,
// with -H repeated, several.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"
#include "commands.h"
#include "exit_status.h"
#include "limits.h"
#include "cli_options.h"
#include "password.h"
#include "tls_options.h"

namespace {

using namespace qn_tools;

constexpr char kTool[] = "quilan-admin";

void print_help()
{
    std::fputs(
        "Usage: quilan-admin [OPTION]... COMMAND [ARG]...\n"
        "Runs an admin command on a cache appliance, or on several at once (one line\n"
        "per host: HOST:PORT, a tab, OK or FAILED, a tab, the output).\n"
        "\n"
        "  -H, --host=HOST[:PORT]    appliance (repeat for several; default 127.0.0.1;\n"
        "                            an IPv6 address with a port as [ADDR]:PORT)\n"
        "  -p, --port=PORT           port of hosts given without one (default 80)\n"
        "  -u, --user=USER           admin user; the password comes from --password-file,\n"
        "                            else $QUILAN_PASSWORD (see --password-env), else a\n"
        "                            prompt on the terminal; with none the run is refused\n"
        "      --password-env=VAR    environment variable holding the password\n"
        "      --password-file=FILE  first line of FILE (not readable by group or others)\n"
        "      --https               talk TLS to the appliances; their certificate chain\n"
        "                            is verified against the system's CAs and must name\n"
        "                            the host\n"
        "      --ca-file=FILE        trusted CA certificates (PEM) in place of the system's\n"
        "      --ca-dir=DIR          directory of trusted CA certificates (hashed names)\n"
        "      --cert=FILE           client certificate (PEM)\n"
        "      --key=FILE            its key (default: in the certificate file)\n"
        "      --insecure            check neither chain nor name (prints a warning)\n"
        "  -T, --max-time=SECONDS    time budget of each host's whole run (default 10 with\n"
        "                            several hosts; a single host has none unless given)\n"
        "      --max-reply-size=BYTES  largest reply accepted (K, M, G suffixes;\n"
        "                            default 1G, 0 for none)\n"
        "  -h, --help                this text\n"
        "      --version             versions of the tool and its libraries\n"
        "\n",
        stdout);
    admin::print_commands(stdout);
    std::fputs("\n", stdout);
    std::fputs(kExitStatusHelp, stdout);
}

enum : int {
    kPasswordEnv = 256,
    kPasswordFile,
    kHttps,
    kCaFile,
    kCaDir,
    kCert,
    kKey,
    kInsecure,
    kMaxReplySize,
    kVersion,
};

const option kLong[] = {
    {"host", required_argument, nullptr, 'H'},
    {"port", required_argument, nullptr, 'p'},
    {"user", required_argument, nullptr, 'u'},
    {"password-env", required_argument, nullptr, kPasswordEnv},
    {"password-file", required_argument, nullptr, kPasswordFile},
    {"https", no_argument, nullptr, kHttps},
    {"ca-file", required_argument, nullptr, kCaFile},
    {"ca-dir", required_argument, nullptr, kCaDir},
    {"cert", required_argument, nullptr, kCert},
    {"key", required_argument, nullptr, kKey},
    {"insecure", no_argument, nullptr, kInsecure},
    {"max-time", required_argument, nullptr, 'T'},
    {"max-reply-size", required_argument, nullptr, kMaxReplySize},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

struct settings {
    std::vector<std::string> hosts;
    int port = 80;
    std::string user;
    qn_tools::password_source password;
    bool https = false;
    tls_options tls;
    call_limits limits;
    double budget_s = 10;
    bool budget_given = false;
};

// HOST, HOST:PORT or [ADDR]:PORT; false for a bad port.
bool parse_host(const std::string &h, int default_port, admin::appliance_host *out)
{
    out->name = h;
    out->port = default_port;
    std::string port;
    if (!h.empty() && h[0] == '[') {
        const size_t close = h.find(']');
        if (close == std::string::npos || (close + 1 < h.size() && h[close + 1] != ':'))
            return false;
        out->name = h.substr(1, close - 1);
        if (close + 1 < h.size())
            port = h.substr(close + 2);
        else
            return true;
    } else {
        const size_t colon = h.find(':');
        if (colon == std::string::npos)
            return true;
        if (h.find(':', colon + 1) != std::string::npos)
            return true;  // a bare IPv6 address
        out->name = h.substr(0, colon);
        port = h.substr(colon + 1);
    }
    long n = 0;
    if (!parse_long(port.c_str(), 1, 65535, &n))
        return false;
    out->port = static_cast<int>(n);
    return true;
}

// -1 to go on; otherwise the exit status.
int parse(int argc, char **argv, settings *st)
{
    opterr = 0;
    long n = 0;
    for (int c; (c = getopt_long(argc, argv, "+:H:p:u:T:h", kLong, nullptr)) != -1;) {
        const char *v = optarg;
        switch (c) {
            case 'H': st->hosts.push_back(v); break;
            case 'p':
                if (!parse_long(v, 1, 65535, &n))
                    return usage_error(kTool, bad_value("--port", "a number from 1 to 65535", v));
                st->port = static_cast<int>(n);
                break;
            case 'u': st->user = v; break;
            case kPasswordEnv: st->password.env = v; break;
            case kPasswordFile: st->password.file = v; break;
            case kHttps: st->https = true; break;
            case kCaFile: st->tls.ca_file = v; break;
            case kCaDir: st->tls.ca_dir = v; break;
            case kCert: st->tls.cert_file = v; break;
            case kKey: st->tls.key_file = v; break;
            case kInsecure: st->tls.insecure = true; break;
            case 'T':
                if (!parse_seconds(v, 86400, &st->budget_s))
                    return usage_error(kTool,
                                       bad_value("--max-time", "seconds from 0 to 86400", v));
                st->budget_given = true;
                break;
            case kMaxReplySize:
                if (!parse_size(v, &st->limits.max_reply))
                    return usage_error(kTool, bad_value("--max-reply-size",
                                                        "a byte count such as 4096, 64M or 1G", v));
                break;
            case 'h': print_help(); return finish_stdout(kTool, kExitOk);
            case kVersion: return print_version(kTool);
            default: return usage_error(kTool, getopt_error(argc, argv, kLong, c));
        }
    }
    if (optind >= argc)
        return usage_error(kTool, "missing COMMAND");
    if (!st->tls.key_file.empty() && st->tls.cert_file.empty())
        return usage_error(kTool, "option '--key' needs '--cert'");
    return -1;
}

// The process-wide TLS settings of the appliance client; false with a
// message printed.
bool set_tls(const settings &st)
{
    const tls_options &t = st.tls;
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

}  // namespace

int main(int argc, char **argv)
{
    settings st;
    if (int rc = parse(argc, argv, &st); rc >= 0)
        return rc;
    admin::command_run run;
    if (st.hosts.empty())
        st.hosts.push_back("127.0.0.1");
    for (const std::string &h : st.hosts) {
        admin::appliance_host host;
        if (!parse_host(h, st.port, &host))
            return usage_error(kTool, "bad port in " + h);
        run.hosts.push_back(host);
    }
    run.args.assign(argv + optind, argv + argc);
    run.https = st.https;
    run.timeout = static_cast<int>(st.budget_s + 0.999);
    run.timeout_given = st.budget_given;
    run.limits = st.limits;
    run.limits.max_time_s = st.budget_s;

    std::string password, err;
    if (!st.user.empty() && !qn_tools::read_password(st.password, "Password: ", &password, &err))
        return usage_error(kTool, err);
    AuthInfo auth{const_cast<char *>(st.user.c_str()), const_cast<char *>(password.c_str()),
                  nullptr};
    run.auth = &auth;

    char buf[256];
    if (!qn_startup(buf, sizeof buf)) {
        std::fprintf(stderr, "%s: %s\n", kTool, buf);
        return kExitFailed;
    }
    int rc = kExitFailed;
    if (!st.https || set_tls(st))
        rc = admin::run_command(run);
    qn_shutdown();
    return finish_stdout(kTool, rc);
}
