#include "config.h"

#include "../common/cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace serve {
namespace {

constexpr const char kUsage[] =
    "usage: quilan-serve [options]\n"
    "  --bind ADDR            listen address (default 127.0.0.1; IPv6 allowed, e.g. ::1)\n"
    "  --http-port N          HTTP port (0 picks a free one, -1 disables; default 0)\n"
    "  --https-port N         HTTPS port (same rules)\n"
    "  --qlp-port N           session-protocol port (same rules)\n"
    "  --qlps-port N          session-protocol-over-TLS port (same rules)\n"
    "  --cert FILE --key FILE PEM certificate and key for TLS (default: self-signed)\n"
    "  --user NAME:ROLE       a user whose password is in $QN_SERVE_PASSWORD_<NAME>\n"
    "                         (upper case, other characters as _) or $QN_SERVE_PASSWORD\n"
    "  --users FILE           user:password:role lines (roles: admin, readonly);\n"
    "                         user:password lines give read-only users\n"
    "  --max-body BYTES       largest request body (default 1048576)\n"
    "  --max-header BYTES     largest request head (default 16384)\n"
    "  --max-headers N        most header lines (default 64)\n"
    "  --idle-timeout MS      keep-alive idle time-out (default 30000)\n"
    "  --read-timeout MS      time-out for reading a request and for sending an answer\n"
    "                         (default 10000)\n"
    "  --workers N            worker threads (default: one per core)\n"
    "  --loops N              event-loop threads (default: one per core)\n"
    "  --queue N              complete requests waiting for a worker (default 4096)\n"
    "  --max-connections N    open connections; more are refused (default 50000, at most\n"
    "                         what the descriptor limit leaves room for)\n"
    "  --chunked-replies      send HTTP replies in chunked transfer coding\n"
    "  --max-volumes N        volumes the storage model holds (default 1000000)\n"
    "  --populate N           create N volumes vol0000000... of 1 GiB at start-up\n"
    "  --trim-after BYTES     after an API reply this large, give freed memory back\n"
    "                         to the system (default 1048576; 0 never)\n"
    "  --verbose              one line per request on standard error\n";

using qn_tools::parse_long;

}  // namespace

bool parse_args(int argc, char **argv, Config &cfg, bool *exit_now) {
    *exit_now = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            std::fputs(kUsage, stdout);
            *exit_now = true;
            return true;
        }
        if (opt == "--chunked-replies") { cfg.chunked_replies = true; continue; }
        if (opt == "--verbose") { cfg.verbose = true; continue; }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "quilan-serve: %s needs a value\n%s", argv[i], kUsage);
            return false;
        }
        const char *val = argv[++i];
        long n = 0;
        auto number = [&](long lo, long hi) {
            if (parse_long(val, lo, hi, &n)) return true;
            std::fprintf(stderr, "quilan-serve: bad value for %s: %s\n", argv[i - 1], val);
            return false;
        };
        if (opt == "--bind") {
            cfg.bind_address = val;
        } else if (opt == "--http-port") {
            if (!number(-1, 65535)) return false;
            cfg.http_port = static_cast<int>(n);
        } else if (opt == "--https-port") {
            if (!number(-1, 65535)) return false;
            cfg.https_port = static_cast<int>(n);
        } else if (opt == "--qlp-port") {
            if (!number(-1, 65535)) return false;
            cfg.qlp_port = static_cast<int>(n);
        } else if (opt == "--qlps-port") {
            if (!number(-1, 65535)) return false;
            cfg.qlps_port = static_cast<int>(n);
        } else if (opt == "--cert") {
            cfg.cert_file = val;
        } else if (opt == "--key") {
            cfg.key_file = val;
        } else if (opt == "--user") {
            std::string_view spec = val;
            size_t colon = spec.rfind(':');
            if (colon == std::string_view::npos || colon == 0 || colon + 1 == spec.size()) {
                std::fprintf(stderr, "quilan-serve: --user wants NAME:ROLE\n");
                return false;
            }
            cfg.users.push_back({std::string(spec.substr(0, colon)),
                                 std::string(spec.substr(colon + 1))});
        } else if (opt == "--users") {
            cfg.user_files.emplace_back(val);
        } else if (opt == "--max-body") {
            if (!number(0, 1L << 30)) return false;
            cfg.max_body = static_cast<size_t>(n);
        } else if (opt == "--max-header") {
            if (!number(256, 1L << 20)) return false;
            cfg.max_header_bytes = static_cast<size_t>(n);
        } else if (opt == "--max-headers") {
            if (!number(1, 10000)) return false;
            cfg.max_header_count = static_cast<size_t>(n);
        } else if (opt == "--idle-timeout") {
            if (!number(1, 3600000)) return false;
            cfg.idle_timeout_ms = static_cast<int>(n);
        } else if (opt == "--read-timeout") {
            if (!number(1, 3600000)) return false;
            cfg.read_timeout_ms = static_cast<int>(n);
        } else if (opt == "--workers") {
            if (!number(1, 1024)) return false;
            cfg.workers = static_cast<int>(n);
        } else if (opt == "--loops") {
            if (!number(1, 256)) return false;
            cfg.loops = static_cast<int>(n);
        } else if (opt == "--queue") {
            if (!number(1, 1000000)) return false;
            cfg.queue_limit = static_cast<size_t>(n);
        } else if (opt == "--max-connections") {
            if (!number(1, 10000000)) return false;
            cfg.max_connections = static_cast<size_t>(n);
        } else if (opt == "--max-volumes") {
            if (!number(1, 100000000)) return false;
            cfg.max_volumes = static_cast<size_t>(n);
        } else if (opt == "--trim-after") {
            if (!number(0, 1L << 40)) return false;
            cfg.trim_after = static_cast<size_t>(n);
        } else if (opt == "--populate") {
            if (!number(0, 100000000)) return false;
            cfg.populate = static_cast<size_t>(n);
        } else {
            std::fprintf(stderr, "quilan-serve: unknown option %s\n%s", argv[i - 1], kUsage);
            return false;
        }
    }
    if (cfg.cert_file.empty() != cfg.key_file.empty()) {
        std::fprintf(stderr, "quilan-serve: --cert and --key go together\n");
        return false;
    }
    if (cfg.populate > cfg.max_volumes) {
        std::fprintf(stderr, "quilan-serve: --populate is above --max-volumes\n");
        return false;
    }
    return true;
}

}  // namespace serve
