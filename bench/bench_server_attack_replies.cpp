// The server-attack section's parts about replies: quilan-invoke and
// quilan-admin with -T 3 against a peer whose reply is one element of
// 300,000 attributes; 24 clients that never read a full volume-list of
// 1,000,000 volumes, against the server's memory; and SIGTERM with 60
// full lists queued, against the time to exit and the replies' ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_server_attack.h"
#include "child_process.h"
#include "harness.h"
#include "loopback.h"
#include "peak_rss.h"
#include "probe_calls.h"
#include "support/child.h"
#include "support/loopback.h"
#include "support/peer.h"
#include "support/replies.h"
#include "support/tags.h"

namespace bench {
namespace {

constexpr int kHugeTag = 300000;
constexpr double kClientBudgetS = 3.5;  // -T 3 and half a second

constexpr int kUnreadClients = 24;
constexpr int kVolumes = 1000000;
constexpr double kUnreadTargetMb = 1000;
constexpr int kSmallReceiveBuffer = 16 * 1024;

constexpr int kQueuedLists = 60;
constexpr int kGraceS = 5;  // quilan-serve's default --grace-period

struct tool_run {
    int status = -1;  // exit status, -1 when killed or not started
    double seconds = 0;
    std::string out, err;
};

// Runs a client with the benchmark user's password in its environment, for
// at most 30 s.
tool_run run_tool(const attack_env &env, const std::vector<std::string> &argv)
{
    tool_run t;
    const std::string out = env.base.dir + "/tool.out", err = env.base.dir + "/tool.err";
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    child_process p;
    const double t0 = now();
    const bool started =
        o >= 0 && e >= 0 &&
        p.start(argv, o, e, {"QUILAN_USER", "NETRC", "QUILAN_PASSWORD=" + env.base.password});
    if (o >= 0)
        close(o);
    if (e >= 0)
        close(e);
    if (!started)
        return t;
    const int status = p.wait(30);
    t.seconds = now() - t0;
    t.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    t.out = qn_test::read_file(out);
    t.err = qn_test::read_file(err);
    return t;
}

// A peer answering one request with doc, over HTTP or the session protocol.
qn_test::Peer::Script answer_with(bool session, const std::string &doc)
{
    return [session, doc](qn_test::Conn &c) {
        if (session) {
            c.read_until("</quilan>");
            c.send(qn_test::qlp_reply(doc));
        } else {
            c.read_request();
            c.send(qn_test::http_reply(doc));
        }
    };
}

std::string first_line(const std::string &text)
{
    return text.substr(0, std::min(text.find('\n'), static_cast<size_t>(160)));
}

// A connection with a small receive buffer that sends `request`; -1 on
// failure.
int send_unread(int port, const std::string &request)
{
    const int fd = qn_test::connect_loopback(port, kSmallReceiveBuffer);
    if (fd >= 0 && !write_all(fd, request.data(), request.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// One reply read as it comes, keeping its status, sizes and last bytes.
struct streamed_reply {
    std::string head;
    int status = 0;
    long length = -1;  // Content-Length, once the head is in
    long body = 0;
    std::string tail;
    bool ended = false;  // the peer closed or failed

    void take(const char *p, size_t n)
    {
        if (length < 0) {
            head.append(p, n);
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos)
                return;
            const char *cl = strcasestr(head.c_str(), "\r\nContent-Length:");
            length = cl && cl < head.c_str() + end ? std::atol(cl + 17) : 0;
            status = std::atoi(head.c_str() + head.find(' ') + 1);
            tail = head.substr(end + 4);
            body = static_cast<long>(tail.size());
            head.resize(end + 4);
        } else {
            body += static_cast<long>(n);
            tail.append(p, n);
        }
        if (tail.size() > 4096)
            tail.erase(0, tail.size() - 64);
    }
    bool whole() const { return length >= 0 && body == length; }
};

// Reads every connection until each has ended or the deadline, all at once.
std::vector<streamed_reply> read_streamed(const std::vector<int> &fds, double deadline)
{
    std::vector<streamed_reply> r(fds.size());
    std::vector<char> buf(1 << 16);
    for (;;) {
        std::vector<pollfd> p;
        std::vector<size_t> which;
        for (size_t i = 0; i < fds.size(); ++i)
            if (!r[i].ended && !(r[i].length >= 0 && r[i].whole())) {
                p.push_back({fds[i], POLLIN, 0});
                which.push_back(i);
            }
        const double left = deadline - now();
        if (p.empty() || left <= 0 || poll(p.data(), p.size(), static_cast<int>(left * 1e3)) <= 0)
            break;
        for (size_t k = 0; k < p.size(); ++k) {
            if (!p[k].revents)
                continue;
            const ssize_t n = recv(p[k].fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0)
                r[which[k]].take(buf.data(), static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                r[which[k]].ended = true;
        }
    }
    return r;
}

// A server holding kVolumes volumes, and the library client's request for
// all of them as bytes; false (said in a note) when either failed.
bool start_with_volumes(const attack_env &env, serve_process &server, std::string *request)
{
    if (!start_attacked(env, server, {"--populate", std::to_string(kVolumes)})) {
        note("quilan-serve did not start; part skipped");
        return false;
    }
    qn_elem_t *list = qn_elem_new("volume-list");
    *request = capture_request(env.base, list);
    qn_elem_free(list);
    if (request->empty())
        note("the volume-list request was not captured; part skipped");
    return !request->empty();
}

}  // namespace

void run_attack_huge_reply_tag(attack_env &env)
{
    section("server-attack: quilan-invoke and quilan-admin -T 3 against a reply of one element "
            "with " +
            std::to_string(kHugeTag) + " attributes");
    if (env.invoke.empty() || env.admin.empty()) {
        note("quilan-invoke or quilan-admin not built beside quilan-serve; part skipped");
        return;
    }
    const std::string doc = qn_test::reply_with_tag(kHugeTag);
    qn_test::PeerOptions slow;
    slow.timeout_ms = 20000;  // outlasts the clients' time-out
    note("reply document " + std::to_string(doc.size()) + " bytes; target: each run ends within " +
         "3.5 s with exit status 8 (bad reply) or 28 (time-out)");
    for (const bool session : {false, true}) {
        qn_test::Peer peer(answer_with(session, doc), slow);
        const std::string url =
            std::string(session ? "qlp" : "http") + "://127.0.0.1:" + std::to_string(peer.port());
        const tool_run t =
            run_tool(env, {env.invoke, "-u", env.base.user, "-T", "3", url, "server-version"});
        char line[400];
        std::snprintf(line, sizeof line,
                      "quilan-invoke -T 3, %s: exit status %d after %.2f s "
                      "(target: %s): %s",
                      session ? "session protocol" : "HTTP", t.status, t.seconds,
                      verdict(t.seconds < kClientBudgetS && (t.status == 8 || t.status == 28)),
                      first_line(t.err).c_str());
        note(line);
        peer.wait_done(100);
    }
    serve_process good;
    if (!start_attacked(env, good)) {
        note("quilan-serve did not start; quilan-admin skipped");
        return;
    }
    qn_test::Peer evil(answer_with(false, doc), slow);
    const std::string good_host = "127.0.0.1:" + std::to_string(good.http_port());
    const std::string evil_host = "127.0.0.1:" + std::to_string(evil.port());
    const tool_run t = run_tool(env, {env.admin, "-T", "3", "-u", env.base.user, "-H", good_host,
                                      "-H", evil_host, "stats", "general", "boots"});
    const bool healthy = t.out.find(good_host + "\tOK\t") != std::string::npos;
    char line[400];
    std::snprintf(line, sizeof line,
                  "quilan-admin -T 3, a healthy host and the peer (HTTP): exit status %d after "
                  "%.2f s, healthy host %s (target: within 3.5 s with the healthy host: %s)",
                  t.status, t.seconds, healthy ? "printed" : "NOT printed",
                  verdict(t.seconds < kClientBudgetS && healthy));
    note(line);
    std::string out = t.out;
    for (size_t at; (at = out.find('\t')) != std::string::npos;)
        out.replace(at, 1, " | ");
    for (size_t at; (at = out.find('\n')) != std::string::npos;)
        out.replace(at, 1, "; ");
    note("its output: " + out.substr(0, 300));
}

void run_attack_unread_lists(attack_env &env)
{
    section("server-attack: " + std::to_string(kUnreadClients) + " clients that never read a " +
            "full volume-list of " + std::to_string(kVolumes) + " volumes");
    serve_process server;
    std::string request;
    if (!start_with_volumes(env, server, &request))
        return;
    usleep(200000);
    const long before = qn_test::status_kb("VmRSS", server.pid());
    const bool reset = reset_peak_rss(server.pid());
    rss_sampler rss(server.pid());
    std::vector<int> fds;
    const double t0 = now();
    for (int i = 0; i < kUnreadClients; ++i) {
        const int fd = send_unread(server.http_port(), request);
        if (fd >= 0)
            fds.push_back(fd);
    }
    // Until every reply has begun and the size has not grown for 1.5 s,
    // within the server's 10 s send time-out.
    long last_growth_kb = 0;
    double last_growth = now();
    int begun = 0;
    while (now() - t0 < 9) {
        std::vector<pollfd> p;
        for (const int fd : fds)
            p.push_back({fd, POLLIN, 0});
        poll(p.data(), p.size(), 0);
        begun = 0;
        for (const pollfd &q : p)
            begun += (q.revents & POLLIN) != 0;
        const long kb = rss.now_kb();
        if (kb > last_growth_kb + 1024) {
            last_growth_kb = kb;
            last_growth = now();
        }
        if (begun == static_cast<int>(fds.size()) && now() - last_growth > 1.5)
            break;
        usleep(50000);
    }
    const double held_s = now() - t0;
    const long held = rss.now_kb();
    const long peak = rss.finish();
    const long hwm = qn_test::status_kb("VmHWM", server.pid());
    for (const int fd : fds)
        close(fd);
    usleep(1000000);
    const long after = qn_test::status_kb("VmRSS", server.pid());
    call_figures after_calls;
    {
        qn_server_t *s = open_client(env.base, server.http_port(), false, 5);
        qn_elem_t *v = qn_elem_new("server-version");
        timed_call(s, v, &after_calls);
        qn_elem_free(v);
        qn_server_close(s);
    }
    char line[300];
    std::snprintf(line, sizeof line,
                  "%zu connected (receive buffer %d bytes), %d replies begun; held unread for "
                  "%.1f s, then closed",
                  fds.size(), kSmallReceiveBuffer, begun, held_s);
    note(line);
    row("VmRSS before, " + std::to_string(kVolumes) + " volumes", mb(before), "MB");
    row("largest VmRSS sampled while unread", mb(peak), "MB");
    row(reset ? "VmHWM while unread" : "VmHWM since start-up (cannot reset it)", mb(hwm), "MB");
    row("VmRSS at the end of the hold", mb(held), "MB");
    row("VmRSS 1 s after they closed", mb(after), "MB");
    std::snprintf(line, sizeof line,
                  "VmHWM %.0f MB (target < %.0f MB: %s); a server-version "
                  "call after them %s",
                  mb(hwm), kUnreadTargetMb, verdict(mb(hwm) < kUnreadTargetMb),
                  after_calls.failed ? "FAILED" : "passed");
    note(line);
}

void run_attack_stop(attack_env &env)
{
    section("server-attack: SIGTERM with " + std::to_string(kQueuedLists) + " full volume-lists " +
            "of " + std::to_string(kVolumes) + " volumes under way or queued");
    serve_process server;
    std::string request;
    if (!start_with_volumes(env, server, &request))
        return;
    std::vector<int> fds;
    for (int i = 0; i < kQueuedLists; ++i) {
        const int fd = connect_loopback(server.http_port());
        if (fd >= 0 && write_all(fd, request.data(), request.size()))
            fds.push_back(fd);
        else if (fd >= 0)
            close(fd);
    }
    // Once the first reply has begun.
    std::vector<pollfd> any;
    for (const int fd : fds)
        any.push_back({fd, POLLIN, 0});
    const double s0 = now();
    const bool begun = poll(any.data(), any.size(), 30000) > 0;
    const double first_s = now() - s0;
    const pid_t pid = server.pid();
    const double sent = now();
    kill(pid, SIGTERM);
    // The exit is watched on a thread of its own while the replies are read.
    std::atomic<double> exit_s{-1};
    std::thread watcher([&] {
        while (now() - sent < 60) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid) {
                exit_s = now() - sent;
                return;
            }
            usleep(2000);
        }
    });
    const std::vector<streamed_reply> replies = read_streamed(fds, sent + 60);
    watcher.join();
    for (const int fd : fds)
        close(fd);
    const int status = server.stop(1000);
    int whole = 0, busy = 0, cut = 0, head_only = 0, nothing = 0;
    for (const streamed_reply &r : replies) {
        if (r.status == 200 && r.whole() && r.tail.find("</quilan>") != std::string::npos)
            ++whole;
        else if (r.status == 503 && r.whole())
            ++busy;
        else {
            ++cut;
            head_only += r.status == 200 && r.body == 0;
            nothing += r.length < 0 && r.head.empty();
        }
    }
    char line[400];
    std::snprintf(line, sizeof line,
                  "%zu lists sent; SIGTERM %.2f s later, once the first reply had begun%s; exit "
                  "status %d",
                  fds.size(), first_s, begun ? "" : " (none had within 30 s)", status);
    note(line);
    row("SIGTERM to exit", exit_s.load(), "s");
    std::snprintf(line, sizeof line,
                  "exit %.2f s after SIGTERM (target <= grace period %d s + 1 s: "
                  "%s)",
                  exit_s.load(), kGraceS,
                  verdict(exit_s.load() >= 0 && exit_s.load() <= kGraceS + 1));
    note(line);
    std::snprintf(line, sizeof line,
                  "replies: %d whole, %d answered 503, %d cut (%d with a 200 head and no body "
                  "byte, %d with nothing) (target: none cut: %s)",
                  whole, busy, cut, head_only, nothing, verdict(cut == 0));
    note(line);
}

}  // namespace bench
