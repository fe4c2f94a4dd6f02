// quilan-serve's command line: the options, their ranges and the --help text.
#include "config.h"

#include "../common/cli.h"
#include "../common/cli_options.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace serve {
namespace {

// The defaults quoted here are plain text, tied neither to the config fields nor to kNumbers, so a
// changed default or a new option has to be entered here by hand as well.
constexpr const char kUsage[] =
    "Usage: quilan-serve [OPTION]...\n"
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
    "  --max-request-memory BYTES\n"
    "                         request body bytes all connections may hold; a body that\n"
    "                         would pass it gets 503 (default: a quarter of physical\n"
    "                         memory, at least 64 MiB)\n"
    "  --max-reply-memory BYTES\n"
    "                         reply bytes all connections may hold, and the making of\n"
    "                         large replies; a call that would pass it gets 503\n"
    "                         (default: 768 MiB, at most a quarter of physical memory)\n"
    "  --min-send-rate BYTES  an answer must be read at this many bytes a second on\n"
    "                         average after its first read time-out, or the\n"
    "                         connection is dropped (default 4096; 0: no bound)\n"
    "  --max-header BYTES     largest request head (default 16384)\n"
    "  --max-headers N        most header lines (default 64)\n"
    "  --max-attributes N     most attributes of a start tag in a request document\n"
    "                         (default 4096)\n"
    "  --idle-timeout MS      keep-alive idle time-out (default 30000)\n"
    "  --read-timeout MS      time-out for reading a request and for sending an answer\n"
    "                         (default 10000)\n"
    "  --workers N            worker threads (default: one per core)\n"
    "  --loops N              event-loop threads (default: one per core)\n"
    "  --queue N              complete requests waiting for a worker (default 4096)\n"
    "  --max-connections N    open connections; more are refused (default 50000, at most\n"
    "                         what the descriptor limit leaves room for)\n"
    "  --max-connections-per-peer N\n"
    "                         open connections of one peer address; more are refused\n"
    "                         (default 0: no limit)\n"
    "  --grace-period SECONDS on SIGTERM, SIGINT or SIGHUP, time for the answers in\n"
    "                         flight to finish before the server exits (default 5)\n"
    "  --login-delay MS       wait before refusing a failed login, doubled for each\n"
    "                         further failure from the same address up to 40 times\n"
    "                         (default 50; 0 never waits)\n"
    "  --chunked-replies      send HTTP replies in chunked transfer coding\n"
    "  --max-volumes N        volumes the storage model holds (default 1000000)\n"
    "  --populate N           create N volumes vol0000000... of 1 GiB at start-up\n"
    "  --trim-after BYTES     after an API reply this large, give freed memory back\n"
    "                         to the system (default 1048576; 0 never)\n"
    "  --verbose              one line per request on standard error\n"
    "  -h, --help             this text\n"
    "  --version              versions of the server and its libraries\n"
    "Options take their value as the next argument or after '='.\n";

using qn_tools::parse_long;

constexpr char kTool[] = "quilan-serve";

// Identifiers for options that have no short letter. They start at 256, above any character value,
// so they cannot collide with 'h' or with the ':' and '?' that getopt_long returns for errors.
// Tables are searched by identifier and not indexed by it, so the order is free.
enum : int {
    kBind = 256,
    kHttpPort,
    kHttpsPort,
    kQlpPort,
    kQlpsPort,
    kCert,
    kKey,
    kUser,
    kUsers,
    kMaxBody,
    kMaxRequestMemory,
    kMaxReplyMemory,
    kMinSendRate,
    kMaxHeader,
    kMaxHeaders,
    kMaxAttributes,
    kIdleTimeout,
    kReadTimeout,
    kWorkers,
    kLoops,
    kQueue,
    kMaxConnections,
    kMaxConnectionsPerPeer,
    kGracePeriod,
    kLoginDelay,
    kChunkedReplies,
    kMaxVolumes,
    kPopulate,
    kTrimAfter,
    kVerbose,
    kVersion,
};

// With a null flag pointer, getopt_long returns the last field of the matching row, so --help
// arrives as 'h' just like -h. The options listed in kNumbers and those whose value is read in
// parse_args must stay required_argument, because optarg is null for an option without one. The
// zeroed last row ends the search in getopt_long and in long_name.
const option kLong[] = {
    {"bind", required_argument, nullptr, kBind},
    {"http-port", required_argument, nullptr, kHttpPort},
    {"https-port", required_argument, nullptr, kHttpsPort},
    {"qlp-port", required_argument, nullptr, kQlpPort},
    {"qlps-port", required_argument, nullptr, kQlpsPort},
    {"cert", required_argument, nullptr, kCert},
    {"key", required_argument, nullptr, kKey},
    {"user", required_argument, nullptr, kUser},
    {"users", required_argument, nullptr, kUsers},
    {"max-body", required_argument, nullptr, kMaxBody},
    {"max-request-memory", required_argument, nullptr, kMaxRequestMemory},
    {"max-reply-memory", required_argument, nullptr, kMaxReplyMemory},
    {"min-send-rate", required_argument, nullptr, kMinSendRate},
    {"max-header", required_argument, nullptr, kMaxHeader},
    {"max-headers", required_argument, nullptr, kMaxHeaders},
    {"max-attributes", required_argument, nullptr, kMaxAttributes},
    {"idle-timeout", required_argument, nullptr, kIdleTimeout},
    {"read-timeout", required_argument, nullptr, kReadTimeout},
    {"workers", required_argument, nullptr, kWorkers},
    {"loops", required_argument, nullptr, kLoops},
    {"queue", required_argument, nullptr, kQueue},
    {"max-connections", required_argument, nullptr, kMaxConnections},
    {"max-connections-per-peer", required_argument, nullptr, kMaxConnectionsPerPeer},
    {"grace-period", required_argument, nullptr, kGracePeriod},
    {"login-delay", required_argument, nullptr, kLoginDelay},
    {"chunked-replies", no_argument, nullptr, kChunkedReplies},
    {"max-volumes", required_argument, nullptr, kMaxVolumes},
    {"populate", required_argument, nullptr, kPopulate},
    {"trim-after", required_argument, nullptr, kTrimAfter},
    {"verbose", no_argument, nullptr, kVerbose},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// The number options: where the value goes and its range.
struct number_option {
    // The identifier that getopt_long returns, matched against the rows of kNumbers.
    int id;
    // The smallest and largest accepted values, which are also quoted in the error message.
    long lo, hi;
    // A plain function pointer, which a lambda converts to only if it captures nothing; the target
    // config is therefore passed in.
    void (*store)(config &, long);
};

// The ranges are what make the casts lossless. Rows that store an int go no higher than 3600000,
// and rows that store a size_t have no negative lower bound; only the four ports admit -1. A new
// number option needs an identifier, a row in kLong, a row here and its help text, but no case in
// the switch of parse_args.
const number_option kNumbers[] = {
    {kHttpPort, -1, 65535, [](config &c, long n) { c.http_port = static_cast<int>(n); }},
    {kHttpsPort, -1, 65535, [](config &c, long n) { c.https_port = static_cast<int>(n); }},
    {kQlpPort, -1, 65535, [](config &c, long n) { c.qlp_port = static_cast<int>(n); }},
    {kQlpsPort, -1, 65535, [](config &c, long n) { c.qlps_port = static_cast<int>(n); }},
    {kMaxBody, 0, 1L << 30, [](config &c, long n) { c.max_body = static_cast<size_t>(n); }},
    {kMaxRequestMemory, 1, 1L << 50,
     [](config &c, long n) { c.max_request_memory = static_cast<size_t>(n); }},
    {kMaxReplyMemory, 1, 1L << 50,
     [](config &c, long n) { c.max_reply_memory = static_cast<size_t>(n); }},
    {kMinSendRate, 0, 1L << 40,
     [](config &c, long n) { c.min_send_rate = static_cast<size_t>(n); }},
    {kMaxHeader, 256, 1L << 20,
     [](config &c, long n) { c.max_header_bytes = static_cast<size_t>(n); }},
    {kMaxHeaders, 1, 10000, [](config &c, long n) { c.max_header_count = static_cast<size_t>(n); }},
    {kMaxAttributes, 1, 1000000, [](config &c, long n) { c.max_attributes = static_cast<int>(n); }},
    {kIdleTimeout, 1, 3600000, [](config &c, long n) { c.idle_timeout_ms = static_cast<int>(n); }},
    {kReadTimeout, 1, 3600000, [](config &c, long n) { c.read_timeout_ms = static_cast<int>(n); }},
    {kWorkers, 1, 1024, [](config &c, long n) { c.workers = static_cast<int>(n); }},
    {kLoops, 1, 256, [](config &c, long n) { c.loops = static_cast<int>(n); }},
    {kQueue, 1, 1000000, [](config &c, long n) { c.queue_limit = static_cast<size_t>(n); }},
    {kMaxConnections, 1, 10000000,
     [](config &c, long n) { c.max_connections = static_cast<size_t>(n); }},
    {kMaxConnectionsPerPeer, 0, 10000000,
     [](config &c, long n) { c.max_connections_per_peer = static_cast<size_t>(n); }},
    {kGracePeriod, 0, 3600, [](config &c, long n) { c.grace_period_s = static_cast<int>(n); }},
    {kLoginDelay, 0, 10000, [](config &c, long n) { c.login_delay_ms = static_cast<int>(n); }},
    {kMaxVolumes, 1, 100000000, [](config &c, long n) { c.max_volumes = static_cast<size_t>(n); }},
    {kTrimAfter, 0, 1L << 40, [](config &c, long n) { c.trim_after = static_cast<size_t>(n); }},
    {kPopulate, 0, 100000000, [](config &c, long n) { c.populate = static_cast<size_t>(n); }},
};

// Finds the spelling of an option for error messages, so that kLong stays the one place where
// names are kept. The "?" is returned when an identifier has no row there.
const char *long_name(int id)
{
    for (const option *o = kLong; o->name; ++o)
        if (o->val == id)
            return o->name;
    return "?";
}

// Returns false in every case, so that parse_args can report a problem and reject the command line
// in one return statement.
bool usage(const std::string &message)
{
    qn_tools::usage_error(kTool, message);
    return false;
}

}  // namespace

// Fills cfg from the command line and returns false when it is rejected; cfg may by then hold the
// options read before the bad one. Options not given leave their fields as the caller set them. A
// repeated option overwrites the earlier value, except --user and --users, which add to their
// lists. *exit_now tells the caller that --help or --version has been answered and there is
// nothing to start.
bool parse_args(int argc, char **argv, config &cfg, bool *exit_now)
{
    *exit_now = false;
    // Silences getopt_long's own messages, as errors are reported through usage instead.
    opterr = 0;
    // The scan position is a global of the C library; setting it starts at the first argument even
    // if something scanned before.
    optind = 1;
    // The leading colon in ":h" makes a missing value come back as ':' and not as '?', which lets
    // the two errors be told apart.
    for (int c; (c = getopt_long(argc, argv, ":h", kLong, nullptr)) != -1;) {
        const char *val = optarg;
        bool number = false;
        // Number options are handled by table before the switch. The error codes ':' and '?' match
        // no row, so they fall through to the default case.
        for (const number_option &n : kNumbers) {
            if (n.id != c)
                continue;
            // A continue in this inner loop would not reach the outer one, so the flag carries the
            // match out to the test after it.
            number = true;
            long v = 0;
            // A value outside the range ends parsing with a message naming the range, for example
            // "a number from 1 to 256" for --loops. The temporary strings behind the c_str()
            // pointers live until the whole return expression is done.
            if (!parse_long(val, n.lo, n.hi, &v))
                return usage(qn_tools::bad_value(
                    ("--" + std::string(long_name(c))).c_str(),
                    ("a number from " + std::to_string(n.lo) + " to " + std::to_string(n.hi))
                        .c_str(),
                    val));
            n.store(cfg, v);
        }
        if (number)
            continue;
        switch (c) {
            case 'h':
                std::fputs(kUsage, stdout);
                *exit_now = true;
                // Returns at once, so arguments after --help are not examined and the checks after
                // the loop are skipped. Arguments before it have been: "--loops 0 --help" is
                // rejected, while "--help --loops 0" prints the text.
                return true;
            // *exit_now is set even if printing the versions fails; the return value then carries
            // the failure.
            case kVersion: *exit_now = true; return qn_tools::print_version(kTool) == 0;
            case kChunkedReplies: cfg.chunked_replies = true; break;
            case kVerbose: cfg.verbose = true; break;
            case kBind: cfg.bind_address = val; break;
            case kCert: cfg.cert_file = val; break;
            case kKey: cfg.key_file = val; break;
            case kUser: {
                std::string_view spec = val;
                // Splitting at the last colon lets a name contain colons itself: "a:b:admin" gives
                // the name "a:b" and the role "admin".
                size_t colon = spec.rfind(':');
                // Refuses a missing colon, an empty name (":admin") and an empty role ("bob:").
                // The role word itself is not compared with the known roles here.
                if (colon == std::string_view::npos || colon == 0 || colon + 1 == spec.size())
                    return usage(qn_tools::bad_value("--user", "NAME:ROLE", val));
                cfg.users.push_back(
                    {std::string(spec.substr(0, colon)), std::string(spec.substr(colon + 1))});
                break;
            }
            // Only the path is noted, in command-line order; the file is not opened during
            // parsing.
            case kUsers: cfg.user_files.emplace_back(val); break;
            default: return usage(qn_tools::getopt_error(argc, argv, kLong, c));
        }
    }
    // What getopt_long leaves over is an argument that belongs to no option, including anything
    // after "--". The server takes none, and the first one is named in the message.
    if (optind < argc)
        return usage(std::string("unexpected argument '") + argv[optind] + "'");
    // The two tests differ exactly when one file is given without the other. An empty value, as in
    // --cert=, counts as not given.
    if (cfg.cert_file.empty() != cfg.key_file.empty())
        return usage("options '--cert' and '--key' go together");
    // Compared after the loop because the two options may come in either order: "--populate
    // 2000000 --max-volumes 3000000" is accepted, although the first value alone is above the
    // documented default of 1000000 volumes.
    if (cfg.populate > cfg.max_volumes)
        return usage("option '--populate' is above '--max-volumes'");
    return true;
}

}  // namespace serve
