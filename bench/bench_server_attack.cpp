// The server-attack section and its first two parts: 10,000 connections
// sending 1 MiB bodies without credentials, against the server's memory
// and a user's calls meanwhile; and 32 connections of a read-only user
// sending the worst start tag the attribute limit allows, over and over,
// against other users' server-version calls.
#include "bench_server_attack.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "body_flood.h"
#include "harness.h"
#include "loopback.h"
#include "peak_rss.h"
#include "probe_calls.h"
#include "quilan/results.h"
#include "sections.h"
#include "support/child.h"
#include "support/tags.h"

namespace bench {
namespace {

constexpr int kBodyConnections = 10000;
constexpr size_t kBodyBytes = 1 << 20;  // quilan-serve's default --max-body
constexpr int kFloodThreads = 4;
// Within the server's 10 s read time-out, counted from each head.
constexpr double kBodySpreadS = 5;
constexpr double kBodyTargetMb = 256;

constexpr int kTagConnections = 32;
constexpr int kAttributes = 4096;  // quilan-serve's default --max-attributes
constexpr double kTagSeconds = 10;
constexpr double kTagTargetMs = 50;

// The dirname of a path ("." when it has none).
std::string dir_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A client binary beside quilan-serve's build folder, "" when not built.
std::string tool_beside(const std::string &serve, const char *relative)
{
    const std::string path = dir_of(dir_of(serve)) + "/" + relative;
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

std::string base64(const std::string &in)
{
    static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const unsigned n = static_cast<unsigned char>(in[i]) << 16 |
                           (i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) << 8 : 0) |
                           (i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0);
        out += k[n >> 18 & 63];
        out += k[n >> 12 & 63];
        out += i + 1 < in.size() ? k[n >> 6 & 63] : '=';
        out += i + 2 < in.size() ? k[n & 63] : '=';
    }
    return out;
}

std::string post(const std::string &path, const std::string &user, const std::string &password,
                 const std::string &body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n" +
           "Authorization: Basic " + base64(user + ":" + password) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Whether the part is among those QN_BENCH_PARTS names (comma-separated;
// unset: every part).
bool wanted_part(const char *name)
{
    const char *parts = std::getenv("QN_BENCH_PARTS");
    if (!parts || !*parts)
        return true;
    const std::string list = "," + std::string(parts) + ",";
    return list.find("," + std::string(name) + ",") != std::string::npos;
}

std::string ms_text(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms", v);
    return buf;
}

}  // namespace

double mb(long kb) { return static_cast<double>(kb) * 1024.0 / 1e6; }

const char *verdict(bool met) { return met ? "met" : "MISSED"; }

rss_sampler::rss_sampler(pid_t pid) : pid_(pid)
{
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            const long kb = qn_test::status_kb("VmRSS", pid_);
            if (kb > peak_.load())
                peak_ = kb;
            usleep(10000);
        }
    });
}

long rss_sampler::finish()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    return peak_;
}

long rss_sampler::now_kb() const { return qn_test::status_kb("VmRSS", pid_); }

bool start_attacked(const attack_env &env, serve_process &p, const std::vector<std::string> &extra)
{
    std::vector<std::string> options = {"--users", env.users_file};
    options.insert(options.end(), extra.begin(), extra.end());
    return start_default_serve(env.base, p, options);
}

namespace {

// One flood of n connections on a fresh server, its figures printed.
void flood_once(attack_env &env, int n, double spread_s)
{
    serve_process server;
    if (!start_attacked(env, server)) {
        note("quilan-serve did not start; part skipped");
        return;
    }
    const int port = server.http_port();
    {
        call_figures warm;
        qn_server_t *s = open_client(env.base, port, false, 5);
        qn_elem_t *v = qn_elem_new("server-version");
        timed_call(s, v, &warm);
        qn_elem_free(v);
        qn_server_close(s);
    }
    usleep(200000);
    const long before = qn_test::status_kb("VmRSS", server.pid());
    const bool reset = reset_peak_rss(server.pid());
    const std::string head = "POST /apis/XMLrequest HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: text/xml\r\nContent-Length: " +
                             std::to_string(kBodyBytes) + "\r\n\r\n";
    call_prober probe(env.base, port, 5, 2);
    rss_sampler rss(server.pid());
    probe.start();
    const flood_report r = flood_bodies(port, n, head, kBodyBytes, spread_s, kFloodThreads, 60);
    const call_figures calls = probe.finish();
    const long peak = rss.finish();
    const long hwm = qn_test::status_kb("VmHWM", server.pid());
    usleep(500000);
    const long after = qn_test::status_kb("VmRSS", server.pid());

    std::string answers;
    for (const auto &a : r.answers)
        answers += (answers.empty() ? "" : ", ") + std::to_string(a.second) + " answered " +
                   std::to_string(a.first);
    char line[400];
    std::snprintf(line, sizeof line,
                  "%d connections: %d connected with their head sent (in %.1f s), %d not; %d sent "
                  "their whole body; %s; %d closed without an answer, %d unfinished; %.1f s from "
                  "the first body byte to the last connection's end",
                  r.wanted, r.connected, r.connect_s, r.failed, r.bodies_sent,
                  answers.empty() ? "no answer" : answers.c_str(), r.closed, r.unfinished,
                  r.seconds);
    note(line);
    row("VmRSS before", mb(before), "MB");
    row("largest VmRSS sampled during the flood", mb(peak), "MB");
    row(reset ? "VmHWM during the flood" : "VmHWM since start-up (cannot reset it)", mb(hwm), "MB");
    row("VmRSS 0.5 s after", mb(after), "MB");
    std::snprintf(line, sizeof line, "VmHWM %.1f MB (target < %.0f MB: %s)", mb(hwm), kBodyTargetMb,
                  verdict(mb(hwm) < kBodyTargetMb && mb(peak) < kBodyTargetMb));
    note(line);
    note(describe("the user's server-version calls meanwhile (new connection each, 5 s time-out, "
                  "2 ms apart)",
                  calls) +
         " (target: every one answered: " + verdict(calls.calls > 0 && calls.failed == 0) + ")");
}

}  // namespace

void run_attack_bodies(attack_env &env)
{
    int n = kBodyConnections;
    // The benchmark holds one descriptor per connection, the server one.
    const long room = env.nofile - 256;
    std::string limited;
    if (room < n) {
        n = static_cast<int>(std::max(0L, room));
        limited = "RLIMIT_NOFILE " + std::to_string(env.nofile) + " leaves room for " +
                  std::to_string(n) + " connections only";
    }
    for (const double spread : {0.0, kBodySpreadS}) {
        char how[120];
        if (spread > 0)
            std::snprintf(how, sizeof how, "each body spread evenly over %.0f s", spread);
        else
            std::snprintf(how, sizeof how, "as fast as loopback takes them");
        section("server-attack: " + std::to_string(n) + " connections sending 1 MiB bodies " +
                "without credentials, " + how + ", against a user's calls");
        if (!limited.empty())
            note(limited);
        flood_once(env, n, spread);
    }
}

void run_attack_worst_tag(attack_env &env)
{
    section("server-attack: " + std::to_string(kTagConnections) + " connections of a read-only " +
            "user sending the worst start tag allowed, against other users' server-version");
    serve_process server;
    if (!start_attacked(env, server)) {
        note("quilan-serve did not start; part skipped");
        return;
    }
    const int port = server.http_port();
    size_t name_length = 0;
    const std::string doc = qn_test::worst_tag_request(kBodyBytes, kAttributes, &name_length);
    const std::string request = post("/apis/XMLrequest", env.reader, env.reader_password, doc);
    // One alone first: what it costs the server.
    int fd = connect_loopback(port);
    std::string reply;
    double t0 = now();
    const long got =
        fd >= 0 && write_all(fd, request.data(), request.size()) ? read_http_reply(fd, reply) : -1;
    const double alone_ms = (now() - t0) * 1e3;
    if (fd >= 0)
        close(fd);
    const int status = got >= 0 ? std::atoi(reply.c_str() + reply.find(' ') + 1) : -1;
    note("request: " + std::to_string(doc.size()) + "-byte document, one start tag of " +
         std::to_string(kAttributes) + " attributes, names of " + std::to_string(name_length) +
         " bytes sharing all but their last 8; alone it is answered " + std::to_string(status) +
         (reply.find("status=\"passed\"") != std::string::npos ? " passed" : "") + " in " +
         ms_text(alone_ms));

    call_prober without(env.base, port, 5, 2);
    without.start();
    usleep(2000000);
    const call_figures base = without.finish();

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, failed{0};
    std::vector<std::thread> attackers;
    for (int i = 0; i < kTagConnections; ++i)
        attackers.emplace_back([&] {
            int c = -1;
            std::string r;
            while (!stop.load()) {
                if (c < 0) {
                    c = connect_loopback(port);
                    timeval tv{30, 0};
                    if (c >= 0)
                        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                }
                if (c >= 0 && write_all(c, request.data(), request.size()) &&
                    read_http_reply(c, r) >= 0) {
                    ++answered;
                    if (r.find("Connection: close") == std::string::npos)
                        continue;
                } else {
                    ++failed;
                }
                if (c >= 0)
                    close(c);
                c = -1;
            }
            if (c >= 0)
                close(c);
        });
    // Let every attacker's first request reach a worker.
    usleep(500000);
    call_prober with(env.base, port, 5, 2);
    t0 = now();
    with.start();
    usleep(static_cast<useconds_t>(kTagSeconds * 1e6));
    const call_figures calls = with.finish();
    const double span = now() - t0;
    stop = true;
    // Each attacker ends after its reply in flight.
    for (auto &t : attackers)
        t.join();
    char line[300];
    std::snprintf(line, sizeof line,
                  "attack: %d requests answered in %.1f s on %d kept connections (%.1f per s), "
                  "%d failed",
                  answered.load(), span + 0.5, kTagConnections, answered.load() / (span + 0.5),
                  failed.load());
    note(line);
    note(describe("other user's server-version, no attack (2 s)", base));
    note(describe("other user's server-version under the attack (" +
                      std::to_string(static_cast<int>(kTagSeconds)) + " s)",
                  calls) +
         " (target p99 < " + std::to_string(static_cast<int>(kTagTargetMs)) + " ms: " +
         verdict(calls.calls > 0 && calls.failed == 0 && calls.p99_ms < kTagTargetMs) + ")");
}

void run_server_attack(const char *serve_binary)
{
    section("server-attack: quilan-serve attacked from loopback, with its default options");
    attack_env env;
    temp_dir tmp;
    if (!prepare_section(serve_binary, env.base, tmp))
        return;
    env.reader_password = random_password();
    env.users_file = tmp.path + "/users";
    {
        std::ofstream users(env.users_file);
        users << env.reader << ":" << env.reader_password << ":readonly\n";
    }
    chmod(env.users_file.c_str(), 0600);
    env.invoke = tool_beside(env.base.serve, "invoke/quilan-invoke");
    env.admin = tool_beside(env.base.serve, "admin/quilan-admin");
    env.nofile = raise_nofile();
    note("quilan-serve " + env.base.serve +
         ", default options, an admin and a read-only user; "
         "the C library's default malloc settings; RLIMIT_NOFILE " +
         std::to_string(env.nofile) +
         "; memory figures from /proc/<pid>/status in MB of 10^6 bytes");
    if (wanted_part("bodies"))
        run_attack_bodies(env);
    if (wanted_part("tag"))
        run_attack_worst_tag(env);
    if (wanted_part("reply-tag"))
        run_attack_huge_reply_tag(env);
    if (wanted_part("unread"))
        run_attack_unread_lists(env);
    if (wanted_part("stop"))
        run_attack_stop(env);
}

}  // namespace bench
