#include "options.h"

#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace invoke {
namespace {

struct Named {
    const char *name;
    int value;
};

constexpr Named kTransports[] = {
    {"http", QN_SERVER_TRANSPORT_HTTP},
    {"https", QN_SERVER_TRANSPORT_HTTPS},
    {"qlp", QN_SERVER_TRANSPORT_QLP},
    {"qlps", QN_SERVER_TRANSPORT_QLPS},
};

constexpr Named kServerTypes[] = {
    {"dorvan", QN_SERVER_TYPE_DORVAN}, {"jorvelle", QN_SERVER_TYPE_JORVELLE},
    {"pellix", QN_SERVER_TYPE_PELLIX}, {"truvo", QN_SERVER_TYPE_TRUVO},
    {"skenda", QN_SERVER_TYPE_SKENDA}, {"karva", QN_SERVER_TYPE_KARVA},
};

template <size_t N> bool lookup(const Named (&table)[N], std::string_view s, int *out)
{
    for (const Named &n : table)
        if (s == n.name) {
            *out = n.value;
            return true;
        }
    return false;
}


} // namespace

void print_usage(const char *prog)
{
    std::fprintf(stderr,
        "usage: %s [options] HOST API [NAME VALUE]...\n"
        "       %s [options] -f FILE HOST      (FILE holds the request; - for stdin)\n"
        "options:\n"
        "  -u USER               administrator user; the password is read from $QUILAN_PASSWORD\n"
        "                        (see --password-env) or prompted for without echo\n"
        "  --password-env VAR    environment variable holding the password\n"
        "  -t http|https|qlp|qlps  transport (default https)\n"
        "  -p PORT               port (default: the transport's)\n"
        "  -s TYPE               server type: dorvan jorvelle pellix truvo skenda karva\n"
        "  -V MAJOR.MINOR        API version (default 1.0)\n"
        "  -n NS                 namespace prefix of the request's names\n"
        "  -T SECONDS            time-out (default 30, 0 for none)\n"
        "  -k                    keep the connection alive between calls\n"
        "  --ca-file FILE        trusted CA certificates (turns server verification on)\n"
        "  --cert FILE --key FILE  client certificate and key\n"
        "  --verify              verify the server's certificate\n"
        "  --verify-host         verify the server's certificate and host name\n"
        "  -x                    trace the request and reply on standard error\n"
        "  --repeat N            make the call N times and print calls per second and latencies\n"
        "  --concurrency C       run the repeated calls on C threads, one handle each\n",
        prog, prog);
}

bool parse_options(int argc, char **argv, Options *opt, std::string *err)
{
    std::vector<const char *> rest;
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        auto value = [&](const char **out) {
            if (i + 1 >= argc) {
                *err = std::string("option ") + argv[i] + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        const char *v = nullptr;
        long n = 0;
        int e = 0;
        if (a == "-h" || a == "--help") {
            *err = "";
            return false;
        } else if (a == "-u") {
            if (!value(&v)) return false;
            opt->user = v;
        } else if (a == "--password-env") {
            if (!value(&v)) return false;
            opt->password_env = v;
        } else if (a == "-t") {
            if (!value(&v)) return false;
            if (!lookup(kTransports, v, &e)) { *err = std::string("unknown transport: ") + v; return false; }
            opt->transport = static_cast<qn_server_transport_t>(e);
        } else if (a == "-p") {
            if (!value(&v)) return false;
            if (!qn_tools::parse_long(v, 1, 65535, &n)) { *err = std::string("bad port: ") + v; return false; }
            opt->port = static_cast<int>(n);
        } else if (a == "-s") {
            if (!value(&v)) return false;
            if (!lookup(kServerTypes, v, &e)) { *err = std::string("unknown server type: ") + v; return false; }
            opt->server_type = static_cast<qn_server_type_t>(e);
        } else if (a == "-V") {
            if (!value(&v)) return false;
            if (std::sscanf(v, "%d.%d", &opt->major, &opt->minor) != 2 || opt->major < 0 || opt->minor < 0) {
                *err = std::string("bad API version: ") + v;
                return false;
            }
        } else if (a == "-n") {
            if (!value(&v)) return false;
            opt->ns = v;
        } else if (a == "-T") {
            if (!value(&v)) return false;
            if (!qn_tools::parse_long(v, 0, 86400, &n)) { *err = std::string("bad time-out: ") + v; return false; }
            opt->timeout = static_cast<int>(n);
        } else if (a == "-k") {
            opt->keep_alive = true;
        } else if (a == "--ca-file") {
            if (!value(&v)) return false;
            opt->ca_file = v;
            opt->verify = true;
        } else if (a == "--cert") {
            if (!value(&v)) return false;
            opt->cert_file = v;
        } else if (a == "--key") {
            if (!value(&v)) return false;
            opt->key_file = v;
        } else if (a == "--verify") {
            opt->verify = true;
        } else if (a == "--verify-host") {
            opt->verify = opt->verify_host = true;
        } else if (a == "-x") {
            opt->trace = true;
        } else if (a == "-f") {
            if (!value(&v)) return false;
            opt->request_file = v;
        } else if (a == "--repeat") {
            if (!value(&v)) return false;
            if (!qn_tools::parse_long(v, 1, 100000000, &n)) { *err = std::string("bad repeat count: ") + v; return false; }
            opt->repeat = n;
        } else if (a == "--concurrency") {
            if (!value(&v)) return false;
            if (!qn_tools::parse_long(v, 1, 1024, &n)) { *err = std::string("bad concurrency: ") + v; return false; }
            opt->concurrency = static_cast<int>(n);
        } else if (a.size() > 1 && a[0] == '-' && rest.empty()) {
            *err = std::string("unknown option: ") + argv[i];
            return false;
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (rest.empty()) {
        *err = "missing HOST";
        return false;
    }
    opt->host = rest[0];
    if (!opt->request_file.empty()) {
        if (rest.size() != 1) {
            *err = "a request file takes no API or NAME VALUE arguments";
            return false;
        }
        return true;
    }
    if (rest.size() < 2) {
        *err = "missing API";
        return false;
    }
    opt->api = rest[1];
    if ((rest.size() - 2) % 2) {
        *err = "every NAME needs a VALUE";
        return false;
    }
    opt->pairs.assign(rest.begin() + 2, rest.end());
    return true;
}

} // namespace invoke
