// The non-blocking engine against quilan-serve over HTTP with keep-alive:
// calls per second of one thread driving 256 kept connections on one
// engine, against one thread of blocking calls on one kept connection; and
// one engine on each of 2, 4, ... up to nproc threads against that many
// times one engine, beside as many threads of blocking calls.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "quilan/client.h"
#include "quilan/elem.h"
#include "quilan/multi.h"
#include "sections.h"
#include "serve_peer.h"

namespace bench {
namespace {

constexpr const char *kUser = "bench";
constexpr int kConnections = 256;
constexpr double kBudget = 1.0;

std::string g_password;

qn_server_t *open_handle(int port)
{
    qn_server_t *s = qn_server_open("127.0.0.1", 1, 0);
    if (!s)
        return nullptr;
    qn_server_set_server_type(s, QN_SERVER_TYPE_TRUVO);
    qn_server_set_admin_user(s, kUser, g_password.c_str());
    qn_server_set_transport_type(s, QN_SERVER_TRANSPORT_HTTP, nullptr);
    qn_server_set_port(s, port);
    qn_server_set_keep_alive(s, 1);
    qn_server_set_timeout(s, 10);
    return s;
}

bool passed(const qn_elem_t *r)
{
    const char *status = r ? qn_attr_get(r, "status") : nullptr;
    return status && std::strcmp(status, "passed") == 0;
}

// Calls per second of blocking calls on one kept connection.
double blocking_rate(int port)
{
    qn_server_t *s = open_handle(port);
    qn_elem_t *req = qn_elem_new("server-version");
    qn_elem_t *probe = qn_server_invoke_elem(s, req);
    const bool ok = passed(probe);
    qn_elem_free(probe);
    long calls = 0;
    const double t0 = now();
    while (ok && now() - t0 < kBudget) {
        qn_elem_free(qn_server_invoke_elem(s, req));
        ++calls;
    }
    const double rate = ok ? double(calls) / (now() - t0) : 0;
    qn_elem_free(req);
    qn_server_close(s);
    return rate;
}

// One engine keeping a call in flight on each of n kept connections: every
// completion adds the next call on its handle until the time is up.
struct engine_load {
    qn_multi_t *m = qn_multi_new();
    qn_elem_t *req = qn_elem_new("server-version");
    std::vector<qn_server_t *> handles;
    long done = 0;
    long failed = 0;
    std::string failure;  // the first failed call's reason
    bool counting = false;
    bool stopping = false;

    static void complete(qn_multi_call_t *, const qn_multi_done_t *d, void *user)
    {
        auto *h = static_cast<std::pair<engine_load *, qn_server_t *> *>(user);
        engine_load *l = h->first;
        const bool ok = passed(d->result);
        if (!ok && l->failure.empty())
            l->failure = d->reason ? d->reason : "no reason";
        if (l->counting)
            ++(ok ? l->done : l->failed);
        qn_elem_free(d->result);
        if (!l->stopping)
            qn_multi_add(l->m, h->second, l->req, complete, user);
    }

    double run(int port, int n)
    {
        std::vector<std::pair<engine_load *, qn_server_t *>> users;
        users.reserve(n);
        for (int i = 0; i < n; ++i) {
            handles.push_back(open_handle(port));
            users.emplace_back(this, handles.back());
        }
        for (auto &u : users)
            qn_multi_add(m, u.second, req, complete, &u);
        // Warm-up: every connection opened and used once.
        const double w0 = now();
        while (now() - w0 < 0.3)
            qn_multi_run(m, 50);
        counting = true;
        const double t0 = now();
        while (now() - t0 < kBudget)
            qn_multi_run(m, 20);
        const double elapsed = now() - t0;
        counting = false;
        stopping = true;
        qn_multi_run(m, 5000);
        const double rate = failed == 0 ? double(done) / elapsed : 0;
        for (qn_server_t *s : handles)
            qn_server_close(s);
        return rate;
    }
    ~engine_load()
    {
        qn_multi_free(m);
        qn_elem_free(req);
    }
};

}  // namespace

void run_multi(const char *serve_binary)
{
    section("non-blocking engine against quilan-serve (HTTP, keep-alive; calls per second)");
    g_password = random_password();
    serve_process server;
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    const std::string workers = std::to_string(cpus);
    if (!server.start_with(serve_binary, kUser, g_password.c_str(),
                           {"--bind", "127.0.0.1", "--http-port", "0", "--qlp-port", "-1",
                            "--https-port", "-1", "--qlps-port", "-1", "--workers", workers},
                           false)) {
        note("quilan-serve did not start; section skipped");
        return;
    }
    const int port = server.http_port();
    note("quilan-serve with " + workers + " workers; " + std::to_string(cpus) + " processors");
    const double blocking = blocking_rate(port);
    row("one thread, blocking calls, 1 connection", blocking, "calls/s");
    double one = 0;
    {
        engine_load l;
        one = l.run(port, kConnections);
    }
    row("one thread, one engine, 256 connections", one, "calls/s", blocking ? one / blocking : 0,
        "one thread of blocking calls", 1.0);
    // The scaling at a few thread counts up to one per processor.
    std::vector<long> counts;
    for (long t = 2; t < cpus; t *= 2)
        counts.push_back(t);
    counts.push_back(cpus);
    for (const long n : counts) {
        std::vector<double> rates(n, 0);
        std::vector<std::string> failures(n);
        std::vector<std::thread> threads;
        for (long i = 0; i < n; ++i)
            threads.emplace_back([&rates, &failures, i, port] {
                engine_load l;
                rates[i] = l.run(port, kConnections);
                failures[i] = l.failure;
            });
        for (std::thread &t : threads)
            t.join();
        for (const std::string &f : failures)
            if (!f.empty()) {
                note("a failed call: " + f);
                break;
            }
        double all = 0;
        for (double r : rates)
            all += r;
        std::vector<double> brates(n, 0);
        std::vector<std::thread> bthreads;
        for (long i = 0; i < n; ++i)
            bthreads.emplace_back([&brates, i, port] { brates[i] = blocking_rate(port); });
        for (std::thread &t : bthreads)
            t.join();
        double ball = 0;
        for (double r : brates)
            ball += r;
        row(std::to_string(n) + " threads of blocking calls, 1 connection each", ball, "calls/s");
        row(std::to_string(n) + " threads, one engine each, 256 connections each", all, "calls/s",
            one ? all / (one * n) : 0, "linear (threads x one engine)", n == cpus ? 0.8 : 0);
    }
    server.stop();
}

}  // namespace bench
