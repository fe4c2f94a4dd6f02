// quilan-serve under load from wrk, against nginx returning a fixed 1 KB
// body on the same machine: requests per second, p99 and errors at 1, 64,
// 256 and 1024 connections; then idle kept-alive connections, silent
// connections and the server's memory around a large volume-list (the
// other parts of this section).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_server.h"
#include "child_process.h"
#include "harness.h"
#include "loopback.h"
#include "nginx_peer.h"
#include "quilan/results.h"
#include "sections.h"

namespace bench {
namespace {

constexpr int kConnectionCounts[] = {1, 64, 256, 1024};
// Passed to nginx as the body to serve and checked again in its reply before it is used as the
// reference.
constexpr size_t kNginxBody = 1024;

// One exchange of `bytes` on a new connection: the reply's status and
// body, or status -1.
int exchange(int port, const std::string &bytes, std::string *body)
{
    int fd = connect_loopback(port);
    std::string reply;
    long length = -1;
    if (fd >= 0 && write_all(fd, bytes.data(), bytes.size()))
        length = read_http_reply(fd, reply);
    if (fd >= 0)
        close(fd);
    // The body is left untouched on failure, so the caller's string keeps what it had. Otherwise
    // the body is the last `length` bytes of the reply.
    if (length < 0)
        return -1;
    *body = reply.substr(reply.size() - static_cast<size_t>(length));
    const size_t sp = reply.find(' ');
    // The status follows the first space: for "HTTP/1.1 200 OK" atoi reads 200 and stops at the
    // next space.
    return sp == std::string::npos ? -1 : std::atoi(reply.c_str() + sp + 1);
}

// Two decimals below 10 and none from there on: 3.456 becomes "3.46 ms" and 12.6 becomes "13 ms".
std::string ms(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, v < 10 ? "%.2f ms" : "%.0f ms", v);
    return buf;
}

}  // namespace

// Raises the open-file limit to the hard limit: the server and the held
// connections need one descriptor each. The limit in force.
long raise_nofile()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return -1;
    // Raising the soft limit up to the hard one needs no privilege. The limit is read back
    // afterwards, so the value returned is the true one even if the change was refused.
    if (r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        getrlimit(RLIMIT_NOFILE, &r);
    }
    return static_cast<long>(r.rlim_cur);
}

temp_dir::temp_dir()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/quilan-bench-server.XXXXXX";
    if (mkdtemp(pattern.data()))
        path = pattern;
}

temp_dir::~temp_dir()
{
    if (path.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool prepare_section(const char *serve_binary, server_env &env, temp_dir &tmp)
{
    env.serve = serve_binary ? serve_binary : "";
    if (env.serve.empty() || access(env.serve.c_str(), X_OK) != 0) {
        note("quilan-serve not available (" + env.serve + "); section skipped");
        return false;
    }
    stop_children_on_signals();
    if (tmp.path.empty()) {
        note("cannot make a temporary folder; section skipped");
        return false;
    }
    env.dir = tmp.path;
    env.password = random_password();
    return true;
}

bool passed(qn_elem_t *r)
{
    const char *status = r ? qn_attr_get(r, "status") : nullptr;
    return status && std::strcmp(status, "passed") == 0;
}

// Error replies are taken out, since a server could otherwise gain by refusing quickly: 5000
// requests with 100 bad ones in 5 s count as 980 per second. A run without a duration gives 0.
double good_rps(const wrk_result &r)
{
    return r.seconds > 0 ? static_cast<double>(r.requests - r.bad_status) / r.seconds : 0;
}

bool start_default_serve(const server_env &env, serve_process &p,
                         const std::vector<std::string> &extra)
{
    return p.start_with(env.serve.c_str(), env.user.c_str(), env.password.c_str(), extra, true,
                        env.dir + "/serve.log");
}

// Null when the library gives no handle. The time-out is the caller's choice: capture_request asks
// for a single second.
qn_server_t *open_client(const server_env &env, int port, bool keep_alive, int timeout_s)
{
    qn_server_t *s = qn_server_open("127.0.0.1", 1, 0);
    if (!s)
        return nullptr;
    qn_server_set_style(s, QN_STYLE_LOGIN_PASSWORD);
    qn_server_set_server_type(s, QN_SERVER_TYPE_TRUVO);
    qn_server_set_admin_user(s, env.user.c_str(), env.password.c_str());
    qn_server_set_transport_type(s, QN_SERVER_TRANSPORT_HTTP, nullptr);
    qn_server_set_port(s, port);
    if (keep_alive)
        qn_server_set_keep_alive(s, 1);
    qn_server_set_timeout(s, timeout_s);
    return s;
}

std::string capture_request(const server_env &env, qn_elem_t *request)
{
    capture_listener cap;
    qn_server_t *s = open_client(env, cap.port(), true, 1);
    if (!s)
        return "";
    // The call blocks, so it has its own thread while this one listens. Joining before the close
    // matters, as the thread still uses the handle and the caller's request.
    std::thread client([&] { qn_elem_free(qn_server_invoke_elem(s, request)); });
    std::string bytes = cap.accept_capture(200);
    client.join();
    qn_server_close(s);
    return bytes;
}

void print_wrk(const std::string &name, const wrk_result &r, const wrk_result *reference,
               const char *reference_name, bool targets)
{
    if (!r.ok) {
        note(name + ": " + r.why);
        return;
    }
    const double rps = good_rps(r);
    const double ratio = reference && good_rps(*reference) > 0 ? rps / good_rps(*reference) : 0;
    row(name, rps, "req/s", ratio, reference_name, targets && ratio > 0 ? 0.8 : 0);
    std::string detail = "p50 " + ms(r.p50_ms) + ", p99 " + ms(r.p99_ms);
    if (targets)
        detail += std::string(" (target < 20 ms: ") + (r.p99_ms < 20 ? "met" : "MISSED") + ")";
    detail += ", max " + ms(r.max_ms) + "; errors " + std::to_string(r.errors()) + " (connect " +
              std::to_string(r.connect_errors) + ", read " + std::to_string(r.read_errors) +
              ", write " + std::to_string(r.write_errors) + ", time-out " +
              std::to_string(r.timeouts) + ", status >= 400: " + std::to_string(r.bad_status) + ")";
    if (targets)
        detail += std::string(" (target 0: ") + (r.errors() == 0 ? "met" : "MISSED") + ")";
    note(detail);
}

void run_server(const char *serve_binary)
{
    section("server: quilan-serve under wrk, against nginx with a fixed 1 KB body");
    const std::string wrk = find_wrk();
    const std::string nginx = qn_test::nginx_binary();
    if (wrk.empty()) {
        note("wrk not installed (scripts/install-bench-deps); section skipped");
        return;
    }
    server_env env;
    temp_dir tmp;
    if (!prepare_section(serve_binary, env, tmp))
        return;
    const long nofile = raise_nofile();
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    env.wrk_threads = cpus > 1 ? static_cast<int>(cpus / 2) : 1;
    if (const char *t = std::getenv("QN_BENCH_WRK_THREADS"))
        env.wrk_threads = std::max(1, std::atoi(t));

    serve_process server;
    if (!start_default_serve(env, server)) {
        note("quilan-serve did not start; section skipped");
        return;
    }
    qn_elem_t *version = qn_elem_new("server-version");
    env.version_request = capture_request(env, version);
    qn_elem_free(version);
    std::string body;
    const int status = exchange(server.http_port(), env.version_request, &body);
    if (!split_request(env.version_request, &env.version) || status != 200 ||
        body.find("status=\"passed\"") == std::string::npos) {
        note("the client's server-version request was not captured or not answered (status " +
             std::to_string(status) + "); section skipped");
        return;
    }
    if (!env.wrk.prepare(wrk, env.dir, env.version)) {
        note("cannot write the wrk script; section skipped");
        return;
    }
    note("request: " + env.version.method + " " + env.version.path + ", document " +
         std::to_string(env.version.body.size()) + " bytes (the library client's), Basic " +
         "authentication; quilan-serve reply body " + std::to_string(body.size()) + " bytes");
    note("quilan-serve with its default options (" + std::string(serve_binary) +
         "); it and nginx run with the C library's default malloc settings");
    note("wrk " + std::to_string(env.seconds) + " s per run, min(connections, " +
         std::to_string(env.wrk_threads) + ") threads, --timeout " +
         std::to_string(env.wrk_timeout_s) + "s (slower replies count as time-outs, not in p99); " +
         "req/s counts replies with a status below 400; RLIMIT_NOFILE " + std::to_string(nofile));

    nginx_process ng;
    std::string why;
    bool have_nginx = !nginx.empty() && ng.start(nginx, env.dir, kNginxBody, &why);
    if (nginx.empty())
        why = "nginx not installed (scripts/install-bench-deps)";
    if (have_nginx) {
        std::string ng_body;
        const int ng_status = exchange(ng.port(), env.version_request, &ng_body);
        if (ng_status != 200 || ng_body.size() != kNginxBody) {
            have_nginx = false;
            why = "nginx answered " + std::to_string(ng_status) + " with " +
                  std::to_string(ng_body.size()) + " bytes";
        }
    }
    if (!have_nginx)
        note("no reference: " + why + "; quilan-serve figures only");

    for (const int c : kConnectionCounts) {
        section("server: " + std::to_string(c) + (c == 1 ? " connection" : " connections") +
                ", wrk " + std::to_string(env.seconds) + " s, " +
                std::to_string(std::min(c, env.wrk_threads)) +
                (std::min(c, env.wrk_threads) == 1 ? " thread" : " threads"));
        wrk_result ref;
        if (have_nginx) {
            ref = env.wrk.run(ng.port(), c, env.wrk_threads, env.seconds, env.wrk_timeout_s);
            print_wrk("nginx, fixed 1 KB body (reference)", ref, nullptr, nullptr, false);
        }
        const wrk_result ours =
            env.wrk.run(server.http_port(), c, env.wrk_threads, env.seconds, env.wrk_timeout_s);
        print_wrk("quilan-serve, default options", ours, ref.ok ? &ref : nullptr, "nginx", c >= 64);
        if (!server.running()) {
            note("quilan-serve has stopped; the rest of the section is skipped");
            return;
        }
    }
    ng.stop();
    server.stop();

    run_server_idle(env);
    run_server_silent(env);
    run_server_rss(env);
}

}  // namespace bench
