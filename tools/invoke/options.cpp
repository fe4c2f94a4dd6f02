// quilan-invoke's command line: the options, the names of transports, server
// types and formats, and the checks of what was given.
#include "options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "cli.h"
#include "cli_options.h"
#include "exit_status.h"
#include "host_arg.h"
#include "usage.h"

namespace invoke {
namespace {

struct named {
    const char *name;
    int value;
};

constexpr named kTransports[] = {
    {"http", QN_SERVER_TRANSPORT_HTTP},
    {"https", QN_SERVER_TRANSPORT_HTTPS},
    {"qlp", QN_SERVER_TRANSPORT_QLP},
    {"qlps", QN_SERVER_TRANSPORT_QLPS},
};

constexpr named kServerTypes[] = {
    {"dorvan", QN_SERVER_TYPE_DORVAN}, {"jorvelle", QN_SERVER_TYPE_JORVELLE},
    {"pellix", QN_SERVER_TYPE_PELLIX}, {"truvo", QN_SERVER_TYPE_TRUVO},
    {"skenda", QN_SERVER_TYPE_SKENDA}, {"karva", QN_SERVER_TYPE_KARVA},
};

constexpr named kFormats[] = {
    {"xml", static_cast<int>(output_format::xml)},
    {"json", static_cast<int>(output_format::json)},
    {"text", static_cast<int>(output_format::text)},
};

template <size_t N> bool lookup(const named (&table)[N], std::string_view s, int *out)
{
    for (const named &n : table)
        if (s == n.name) {
            *out = n.value;
            return true;
        }
    return false;
}

// Long-only options.
enum : int {
    kPasswordEnv = 256,
    kPasswordFile,
    kNetrc,
    kNetrcOptional,
    kNetrcFile,
    kConnectTimeout,
    kMaxReplySize,
    kKeepAlive,
    kCaFile,
    kCaDir,
    kCert,
    kKey,
    kVerify,
    kVerifyHost,
    kRepeat,
    kConcurrency,
    kDuration,
    kFormat,
    kPretty,
    kOutput,
    kVersion,
};

constexpr char kShort[] = "+:u:t:p:s:V:n:T:kxvf:o:h";

const option kLong[] = {
    {"user", required_argument, nullptr, 'u'},
    {"password-env", required_argument, nullptr, kPasswordEnv},
    {"password-file", required_argument, nullptr, kPasswordFile},
    {"netrc", no_argument, nullptr, kNetrc},
    {"netrc-optional", no_argument, nullptr, kNetrcOptional},
    {"netrc-file", required_argument, nullptr, kNetrcFile},
    {"transport", required_argument, nullptr, 't'},
    {"port", required_argument, nullptr, 'p'},
    {"server-type", required_argument, nullptr, 's'},
    {"api-version", required_argument, nullptr, 'V'},
    {"namespace", required_argument, nullptr, 'n'},
    {"max-time", required_argument, nullptr, 'T'},
    {"connect-timeout", required_argument, nullptr, kConnectTimeout},
    {"max-reply-size", required_argument, nullptr, kMaxReplySize},
    {"keep-alive", no_argument, nullptr, kKeepAlive},
    {"ca-file", required_argument, nullptr, kCaFile},
    {"ca-dir", required_argument, nullptr, kCaDir},
    {"cert", required_argument, nullptr, kCert},
    {"key", required_argument, nullptr, kKey},
    {"insecure", no_argument, nullptr, 'k'},
    {"verify", no_argument, nullptr, kVerify},
    {"verify-host", no_argument, nullptr, kVerifyHost},
    {"trace", no_argument, nullptr, 'x'},
    {"verbose", no_argument, nullptr, 'v'},
    {"request-file", required_argument, nullptr, 'f'},
    {"repeat", required_argument, nullptr, kRepeat},
    {"concurrency", required_argument, nullptr, kConcurrency},
    {"duration", required_argument, nullptr, kDuration},
    {"format", required_argument, nullptr, kFormat},
    {"pretty", no_argument, nullptr, kPretty},
    {"output", required_argument, nullptr, kOutput},
    {"output-file", required_argument, nullptr, 'o'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// One option with its value; an empty text, or the usage error's message.
std::string take(int c, const char *v, options *opt)
{
    long n = 0;
    int e = 0;
    double secs = 0;
    switch (c) {
        case 'u': opt->user = v; break;
        case kPasswordEnv:
            opt->password.env = v;
            opt->password_env_given = true;
            break;
        case kPasswordFile: opt->password.file = v; break;
        case kNetrc: opt->netrc = true; break;
        case kNetrcOptional: opt->netrc_optional = true; break;
        case kNetrcFile:
            if (!*v)
                return "option '--netrc-file' needs a file name";
            opt->netrc_file = v;
            break;
        case 't':
            if (!transport_by_name(v, &opt->transport))
                return qn_tools::bad_value("--transport", "http, https, qlp or qlps", v);
            break;
        case 'p':
            if (!qn_tools::parse_long(v, 1, 65535, &n))
                return qn_tools::bad_value("--port", "a number from 1 to 65535", v);
            opt->port = static_cast<int>(n);
            break;
        case 's':
            if (!lookup(kServerTypes, v, &e))
                return qn_tools::bad_value("--server-type",
                                           "dorvan, jorvelle, pellix, truvo, skenda or karva", v);
            opt->server_type = static_cast<qn_server_type_t>(e);
            break;
        case 'V': {
            char tail = 0;
            if (std::sscanf(v, "%d.%d%c", &opt->major, &opt->minor, &tail) != 2 || opt->major < 0 ||
                opt->minor < 0)
                return qn_tools::bad_value("--api-version", "MAJOR.MINOR", v);
            break;
        }
        case 'n': opt->ns = v; break;
        case 'T':
            if (!qn_tools::parse_seconds(v, 86400, &secs))
                return qn_tools::bad_value("--max-time", "seconds from 0 to 86400", v);
            opt->limits.max_time_s = secs;
            break;
        case kConnectTimeout:
            if (!qn_tools::parse_long(v, 0, 86400, &n))
                return qn_tools::bad_value("--connect-timeout", "whole seconds from 0 to 86400", v);
            opt->limits.connect_timeout_s = static_cast<int>(n);
            break;
        case kMaxReplySize:
            if (!qn_tools::parse_size(v, &n))
                return qn_tools::bad_value("--max-reply-size",
                                           "a byte count such as 4096, 64M or 1G", v);
            opt->limits.max_reply = n;
            break;
        case kKeepAlive: opt->keep_alive = true; break;
        case kCaFile: opt->tls.ca_file = v; break;
        case kCaDir: opt->tls.ca_dir = v; break;
        case kCert: opt->tls.cert_file = v; break;
        case kKey: opt->tls.key_file = v; break;
        case 'k': opt->tls.insecure = true; break;
        case kVerify:
        case kVerifyHost: break;  // both checks are made unless --insecure
        case 'x': opt->trace = true; break;
        case 'v': opt->verbose = true; break;
        case 'f': opt->request_file = v; break;
        case kRepeat:
            if (!qn_tools::parse_long(v, 1, 100000000, &n))
                return qn_tools::bad_value("--repeat", "a number from 1 to 100000000", v);
            opt->repeat = n;
            break;
        case kConcurrency:
            if (!qn_tools::parse_long(v, 1, 1024, &n))
                return qn_tools::bad_value("--concurrency", "a number from 1 to 1024", v);
            opt->concurrency = static_cast<int>(n);
            break;
        case kDuration:
            if (!qn_tools::parse_seconds(v, 86400, &secs) || secs == 0)
                return qn_tools::bad_value("--duration", "seconds above 0, at most 86400", v);
            opt->duration_s = secs;
            break;
        case kFormat:
            if (!lookup(kFormats, v, &e))
                return qn_tools::bad_value("--format", "xml, json or text", v);
            opt->format = static_cast<output_format>(e);
            break;
        case kPretty: opt->pretty = true; break;
        case kOutput:
            // The option named the format once: such a use is no file name.
            if (lookup(kFormats, v, &e))
                return std::string("option '--output' names the output file; for the format "
                                   "of the result give '--format ") +
                       v + "' (or '--output ./" + v + "' for a file of that name)";
            [[fallthrough]];
        case 'o':
            if (!*v)
                return "option '--output' needs a file name";
            opt->output_file = v;
            break;
        default: return "internal: unhandled option";
    }
    return "";
}

// What the options ask for together; a usage error's message or "".
std::string check(const options &opt)
{
    if (opt.keep_alive) {
        if (opt.transport == QN_SERVER_TRANSPORT_QLP || opt.transport == QN_SERVER_TRANSPORT_QLPS)
            return "option '--keep-alive' keeps HTTP and HTTPS connections; qlp and qlps open one "
                   "per call";
        if (opt.server_type != QN_SERVER_TYPE_TRUVO && opt.server_type != QN_SERVER_TYPE_KARVA)
            return "option '--keep-alive' needs '--server-type truvo' or 'karva', the servers "
                   "whose "
                   "connections the library keeps";
    }
    if ((opt.transport == QN_SERVER_TRANSPORT_QLP || opt.transport == QN_SERVER_TRANSPORT_QLPS) &&
        !opt.port)
        return "transports qlp and qlps have no default port: give '--port' or HOST:PORT";
    if (!opt.tls.key_file.empty() && opt.tls.cert_file.empty())
        return "option '--key' needs '--cert'";
    if (opt.load_mode() && opt.format == output_format::text)
        return "option '--format text' applies to a single call, not to --repeat, --concurrency "
               "or --duration";
    if (opt.load_mode() && opt.verbose)
        return "option '--verbose' applies to a single call, not to --repeat, --concurrency or "
               "--duration";
    return "";
}

// HOST into opt: the name, and the port and transport it gives unless the
// options gave others (a usage error's message then).
std::string apply_host(const std::string &arg, bool transport_given, bool port_given, options *opt)
{
    host_arg h;
    std::string err;
    if (!parse_host_arg(arg, &h, &err))
        return err;
    opt->host = h.host;
    if (h.has_transport) {
        if (transport_given && opt->transport != h.transport)
            return std::string("option '--transport ") + transport_name(opt->transport) +
                   "' contradicts the URL '" + arg + "'";
        opt->transport = h.transport;
    }
    if (h.port) {
        if (port_given && opt->port != h.port)
            return "option '--port " + std::to_string(opt->port) + "' contradicts the port in '" +
                   arg + "'";
        opt->port = h.port;
    }
    return "";
}

}  // namespace

bool transport_by_name(std::string_view name, qn_server_transport_t *out)
{
    int t = 0;
    if (!lookup(kTransports, name, &t))
        return false;
    *out = static_cast<qn_server_transport_t>(t);
    return true;
}

const char *transport_name(qn_server_transport_t t)
{
    for (const named &n : kTransports)
        if (n.value == static_cast<int>(t))
            return n.name;
    return "?";
}

int options::effective_port() const
{
    if (port)
        return port;
    switch (transport) {
        case QN_SERVER_TRANSPORT_HTTP: return 80;
        case QN_SERVER_TRANSPORT_QLP:
        case QN_SERVER_TRANSPORT_QLPS: return 0;  // no default: --port is required
        default: return 443;
    }
}

int parse_options(int argc, char **argv, options *opt)
{
    opterr = 0;
    optind = 1;
    std::vector<std::string> operands;
    bool options_end = false;
    bool transport_given = false, port_given = false;
    // Options may come before HOST and between HOST and API; what follows
    // API (or "--") is NAME VALUE pairs, taken as they are, so a value such
    // as "-k" stays a value.
    while (optind < argc) {
        if (!options_end) {
            const int before = optind;
            const int c = getopt_long(argc, argv, kShort, kLong, nullptr);
            if (c == '?' || c == ':')
                return qn_tools::usage_error(kTool, qn_tools::getopt_error(argc, argv, kLong, c));
            if (c == 'h') {
                print_help();
                return qn_tools::finish_stdout(kTool, qn_tools::kExitOk);
            }
            if (c == kVersion)
                return qn_tools::print_version(kTool);
            if (c != -1) {
                transport_given = transport_given || c == 't';
                port_given = port_given || c == 'p';
                std::string err = take(c, optarg, opt);
                if (!err.empty())
                    return qn_tools::usage_error(kTool, err);
                continue;
            }
            if (optind == before + 1 && std::strcmp(argv[before], "--") == 0)
                options_end = true;
            if (optind >= argc)
                break;
        }
        operands.emplace_back(argv[optind++]);
        if (operands.size() == 2 && opt->request_file.empty())
            options_end = true;
    }
    if (operands.empty())
        return qn_tools::usage_error(kTool, "missing HOST");
    std::string err = apply_host(operands[0], transport_given, port_given, opt);
    if (!err.empty())
        return qn_tools::usage_error(kTool, err);
    if (!opt->request_file.empty()) {
        if (operands.size() != 1)
            return qn_tools::usage_error(kTool,
                                         "a request file takes no API or NAME VALUE arguments");
    } else {
        if (operands.size() < 2)
            return qn_tools::usage_error(kTool, "missing API");
        opt->api = operands[1];
        if ((operands.size() - 2) % 2)
            return qn_tools::usage_error(kTool, "every NAME needs a VALUE");
        opt->pairs.assign(operands.begin() + 2, operands.end());
    }
    // --netrc-file reads that file as --netrc does, unless the entry is
    // optional.
    if (opt->netrc_optional)
        opt->netrc = false;
    else if (!opt->netrc_file.empty())
        opt->netrc = true;
    err = check(*opt);
    if (!err.empty())
        return qn_tools::usage_error(kTool, err);
    return -1;
}

}  // namespace invoke
