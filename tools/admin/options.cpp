// quilan-admin's options and its --help text.
#include "options.h"

#include <getopt.h>

#include <cstdio>

#include "cli.h"
#include "cli_options.h"
#include "exit_status.h"

namespace admin {
namespace {

using namespace qn_tools;

void print_help()
{
    std::fputs(
        "Usage: quilan-admin [OPTION]... COMMAND [ARG]...\n"
        "Runs an admin command on a cache appliance, or on several at once (each line\n"
        "of a host's output as HOST:PORT, a tab, OK or FAILED, a tab, the line).\n"
        "\n"
        "  -H, --host=HOST[:PORT]    appliance (repeat for several; default 127.0.0.1;\n"
        "                            an IPv6 address with a port as [ADDR]:PORT)\n"
        "  -p, --port=PORT           port of hosts given without one (default 80)\n"
        "  -u, --user=USER           admin user (else the netrc login, else $QUILAN_USER);\n"
        "                            the password comes from the host's netrc entry, else\n"
        "                            --password-file, else $QUILAN_PASSWORD (see\n"
        "                            --password-env), else a prompt on the terminal; with\n"
        "                            none the run is refused\n"
        "      --password-env=VAR    environment variable holding the password\n"
        "      --password-file=FILE  first line of FILE (not open to group or others)\n"
        "      --netrc               each host's login and password from ~/.netrc ($NETRC),\n"
        "                            which must be there\n"
        "      --netrc-optional      as --netrc, the file may be missing\n"
        "      --netrc-file=FILE     as --netrc with FILE\n"
        "      --https               talk TLS to the appliances; their certificate chain\n"
        "                            is verified against the system's CAs and must name\n"
        "                            the host\n"
        "      --ca-file=FILE        trusted CA certificates (PEM) in place of the system's\n"
        "      --ca-dir=DIR          directory of trusted CA certificates (hashed names)\n"
        "      --cert=FILE           client certificate (PEM)\n"
        "      --key=FILE            its key (default: in the certificate file)\n"
        "  -k, --insecure            check neither chain nor name (prints a warning)\n"
        "  -T, --max-time=SECONDS    time budget of each host's whole run (default 10 with\n"
        "                            several hosts; a single host has none unless given)\n"
        "      --max-reply-size=BYTES  largest reply accepted (K, M, G suffixes;\n"
        "                            default 1G, 0 for none)\n"
        "      --format=FORMAT       text (the default) or json: one object per host\n"
        "  -v, --verbose             each host's request and reply on standard error,\n"
        "                            the hosts one after another\n"
        "  -h, --help                this text\n"
        "      --version             versions of the tool and its libraries\n"
        "\n",
        stdout);
    print_commands(stdout);
    std::fputs("\n", stdout);
    std::fputs(kExitStatusHelp, stdout);
}

enum : int {
    kPasswordEnv = 256,
    kPasswordFile,
    kNetrc,
    kNetrcOptional,
    kNetrcFile,
    kHttps,
    kCaFile,
    kCaDir,
    kCert,
    kKey,
    kMaxReplySize,
    kFormat,
    kVersion,
};

const option kLong[] = {
    {"host", required_argument, nullptr, 'H'},
    {"port", required_argument, nullptr, 'p'},
    {"user", required_argument, nullptr, 'u'},
    {"password-env", required_argument, nullptr, kPasswordEnv},
    {"password-file", required_argument, nullptr, kPasswordFile},
    {"netrc", no_argument, nullptr, kNetrc},
    {"netrc-optional", no_argument, nullptr, kNetrcOptional},
    {"netrc-file", required_argument, nullptr, kNetrcFile},
    {"https", no_argument, nullptr, kHttps},
    {"ca-file", required_argument, nullptr, kCaFile},
    {"ca-dir", required_argument, nullptr, kCaDir},
    {"cert", required_argument, nullptr, kCert},
    {"key", required_argument, nullptr, kKey},
    {"insecure", no_argument, nullptr, 'k'},
    {"max-time", required_argument, nullptr, 'T'},
    {"max-reply-size", required_argument, nullptr, kMaxReplySize},
    {"format", required_argument, nullptr, kFormat},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int parse_options(int argc, char **argv, settings *st)
{
    opterr = 0;
    long n = 0;
    credential_sources &cred = st->credentials;
    // Of --netrc and --netrc-optional the last one counts; --netrc-file
    // abides by --netrc-optional before or after it.
    bool netrc = false, netrc_optional = false;
    for (int c; (c = getopt_long(argc, argv, "+:H:p:u:T:kvh", kLong, nullptr)) != -1;) {
        const char *v = optarg;
        switch (c) {
            case 'H': st->hosts.push_back(v); break;
            case 'p':
                if (!parse_long(v, 1, 65535, &n))
                    return usage_error(kTool, bad_value("--port", "a number from 1 to 65535", v));
                st->port = static_cast<int>(n);
                break;
            case 'u': cred.user = v; break;
            case kPasswordEnv: cred.password.env = v; break;
            case kPasswordFile: cred.password.file = v; break;
            case kNetrc:
                netrc = true;
                netrc_optional = false;
                break;
            case kNetrcOptional: netrc = netrc_optional = true; break;
            case kNetrcFile:
                netrc = true;
                cred.netrc_file = v;
                break;
            case kHttps: st->https = true; break;
            case kCaFile: st->tls.ca_file = v; break;
            case kCaDir: st->tls.ca_dir = v; break;
            case kCert: st->tls.cert_file = v; break;
            case kKey: st->tls.key_file = v; break;
            case 'k': st->tls.insecure = true; break;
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
            case kFormat:
                if (std::string(v) == "text")
                    st->format = output_format::text;
                else if (std::string(v) == "json")
                    st->format = output_format::json;
                else
                    return usage_error(kTool, bad_value("--format", "text or json", v));
                break;
            case 'v': st->verbose = true; break;
            case 'h': print_help(); return finish_stdout(kTool, kExitOk);
            case kVersion: return print_version(kTool);
            default: return usage_error(kTool, getopt_error(argc, argv, kLong, c));
        }
    }
    if (netrc)
        cred.netrc = netrc_optional ? netrc_use::optional : netrc_use::required;
    if (optind >= argc)
        return usage_error(kTool, "missing COMMAND");
    if (!st->tls.key_file.empty() && st->tls.cert_file.empty())
        return usage_error(kTool, "option '--key' needs '--cert'");
    st->args.assign(argv + optind, argv + argc);
    return -1;
}

}  // namespace admin
