// Multi-host runs: the wall time of one run over 1, 100, 1,000 and 10,000
// hosts whose appliance answers at once or after 100 ms, all on one
// loopback peer that serves every connection at the same time, with the
// most threads the run had and its resident memory per host. A run whose
// hosts wait on the network should take about one host's time. Beside it,
// the same hosts with a thread per host that makes the blocking run of one
// host (xml_run_thread), as multi-host runs did before the engine.
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "appliance/jv_internal.h"
#include "platform/fd_room.h"
#include "harness.h"
#include "sections.h"
#include "peak_rss.h"
#include "support/child.h"
#include "support/fanout_peer.h"

namespace bench {
namespace {

const std::string kDoc =
    "<?xml version='1.0'?><quilan><results status='passed'><value>v</value></results></quilan>";

std::string reply()
{
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kDoc.size()) + "\r\n\r\n" + kDoc;
}

void delete_table(void *t) { strtab_delete(static_cast<strtab_t *>(t)); }

// One run: its milliseconds (-1 when a host did not pass), the most
// threads it added, and its peak resident memory above the start per host.
struct run_figures {
    double ms;
    int threads;
    double kib_per_host;
};

// The host records of a run over n hosts, spread over the peers' ports in
// the order in which the peers share them out.
ptrarray_t *host_list(int n, const std::vector<int> &ports, AuthInfo *auth)
{
    ptrarray_t *hosts = ptrarray_new(delete_table);
    const int peers = int(ports.size());
    for (int i = 0; i < n; ++i) {
        strtab_t *t = strtab_new();
        strtab_add(t, "host", "127.0.0.1");
        strtab_add_num(t, "port", ports[i % peers]);
        strtab_add_ptr(t, "auth", auth);
        ptrarray_append(hosts, t);
    }
    return hosts;
}

// The jobs of a thread-per-host run: each thread makes the blocking run of
// one host.
struct thread_job {
    jv_xmlrun_arg arg{};
    pthread_t id{};
};

xml_ctx **thread_per_host(ptrarray_t *hosts, const char *xml, int timeout)
{
    const size_t n = ptrarray_size(hosts);
    std::vector<thread_job> jobs(n);
    auto **out = static_cast<xml_ctx **>(calloc(n ? n : 1, sizeof(xml_ctx *)));
    for (size_t i = 0; i < n; ++i) {
        jobs[i].arg.xa_item = static_cast<strtab_t *>(ptrarray_get(hosts, i));
        jobs[i].arg.xa_timeout = timeout;
        jobs[i].arg.xa_result = xml_create();
        jobs[i].arg.xa_xml = const_cast<char *>(xml);
    }
    for (thread_job &j : jobs)
        pthread_create(
            &j.id, nullptr,
            [](void *a) -> void * {
                xml_run_thread(static_cast<jv_xmlrun_arg *>(a));
                return nullptr;
            },
            &j.arg);
    for (size_t i = 0; i < n; ++i) {
        pthread_join(jobs[i].id, nullptr);
        out[i] = jobs[i].arg.xa_result;
    }
    return out;
}

// The fan-out peers in a child process of their own, so that their
// descriptors, threads and memory are not the run's: one peer (one thread
// and one listening socket) for every 250 hosts, as one peer thread serves
// about 10,000 connections a second on this VM and one listening socket's
// backlog holds at most a few thousand connections not yet accepted (more
// are dropped and tried again a second later). ports is empty when they
// did not start.
struct peer_process {
    static constexpr int kHostsPerPeer = 250;
    pid_t pid = -1;
    std::vector<int> ports;

    peer_process(int n, int delay_ms)
    {
        const int peers = (n + kHostsPerPeer - 1) / kHostsPerPeer;
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            qn_test::raise_open_files(n + 64);
            // The table grows once here, before the peers' threads start:
            // grown later, each step would stall every peer's accept.
            quilan::detail::fd_room(size_t(n) + 64);
            std::vector<std::unique_ptr<qn_test::FanoutPeer>> running;
            for (int i = 0; i < peers; ++i) {
                const int share = n / peers + (i < n % peers ? 1 : 0);
                running.push_back(
                    std::make_unique<qn_test::FanoutPeer>(reply(), delay_ms, share, 10000));
                const int p = running.back()->port();
                if (write(fds[1], &p, sizeof p) != sizeof p)
                    _exit(1);
            }
            close(fds[1]);
            for (auto &peer : running)
                peer->wait_done(30000);
            _exit(0);
        }
        close(fds[1]);
        for (int i = 0; pid > 0 && i < peers; ++i) {
            int p = -1;
            if (read(fds[0], &p, sizeof p) != sizeof p)
                break;
            ports.push_back(p);
        }
        if (int(ports.size()) != peers)
            ports.clear();
        close(fds[0]);
    }
    ~peer_process()
    {
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

run_figures one_run(int n, int delay_ms, bool engine)
{
    peer_process peer(n, delay_ms);
    if (peer.ports.empty())
        return {-1, 0, 0};
    AuthInfo auth{const_cast<char *>("admin"), const_cast<char *>("s3cret"), nullptr};
    ptrarray_t *hosts = host_list(n, peer.ports, &auth);
    // A process grows its descriptor table once for its hosts; a run in a
    // process that has threads waits a grace period of the kernel for it
    // (about 25 ms here). Grown here while the process has no other
    // thread, the figures are those of every run after a program's first
    // (QN_BENCH_FIRST_RUN=1: of the first one).
    if (!getenv("QN_BENCH_FIRST_RUN"))
        quilan::detail::fd_room(size_t(n) + 64);
    const int threads_before = qn_test::thread_count();
    std::atomic<bool> stop{false};
    std::atomic<int> most{threads_before};
    // The watcher is a thread of its own, counted out below.
    std::thread watch([&] {
        while (!stop.load()) {
            const int t = qn_test::thread_count();
            if (t > most.load())
                most.store(t);
            usleep(2000);
        }
    });
    reset_peak_rss(getpid());
    const long rss_before = qn_test::status_kb("VmRSS");
    const char *body = "<show><key name='k'/></show>";
    const double t0 = now();
    xml_ctx **ctxs = engine ? xml_run_multi(hosts, body, 10) : thread_per_host(hosts, body, 10);
    const double ms = (now() - t0) * 1000;
    const long hwm = qn_test::status_kb("VmHWM");
    stop.store(true);
    watch.join();
    bool all_passed = ctxs != nullptr;
    for (int i = 0; ctxs && i < n; ++i) {
        all_passed = all_passed && ctxs[i]->api_error == JV_API_SUCCESS;
        xml_release(ctxs[i]);
    }
    free(ctxs);
    ptrarray_delete(hosts);
    return {all_passed ? ms : -1, most.load() - threads_before - 1, double(hwm - rss_before) / n};
}

// one_run in a child process of its own, so that its memory figure is its
// own and not what earlier runs left in the heap.
run_figures run_in_child(int n, int delay_ms, bool engine)
{
    run_figures f{-1, 0, 0};
    int fds[2];
    if (pipe(fds) != 0)
        return f;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const run_figures mine = one_run(n, delay_ms, engine);
        const bool sent = write(fds[1], &mine, sizeof mine) == sizeof mine;
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    if (pid > 0 && read(fds[0], &f, sizeof f) != sizeof f)
        f = {-1, 0, 0};
    close(fds[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    return f;
}

// Milliseconds to start 1,000 threads that do nothing and join them: what
// a thread per host costs before any host is asked.
double bare_threads()
{
    std::vector<pthread_t> ids(1000);
    const double t0 = now();
    for (pthread_t &id : ids)
        pthread_create(
            &id, nullptr, [](void *) -> void * { return nullptr; }, nullptr);
    for (pthread_t id : ids)
        pthread_join(id, nullptr);
    return (now() - t0) * 1000;
}

}  // namespace

void run_fanout()
{
    section("multi-host runs (wall time of one run; lower is better)");
    const long files = qn_test::raise_open_files(25000);
    note("open-file limit " + std::to_string(files));
    char bare[96];
    std::snprintf(bare, sizeof bare, "1000 bare threads started and joined: %.1f ms",
                  bare_threads());
    note(bare);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    note("processors " + std::to_string(cpus));
    for (const bool engine : {true, false}) {
        note(engine ? "engine (at most one thread per processor):"
                    : "thread per host (the blocking run of one host on each):");
        double one_host[2] = {0, 0};
        for (int delay : {0, 100}) {
            for (int n : {1, 100, 1000, 10000}) {
                // The thread-per-host way stops where the machine's limits
                // end it; a run of 10,000 is one run, the others nine.
                if (!engine && n > 1000)
                    continue;
                const int repeats = n > 1000 ? 3 : 9;
                std::vector<run_figures> runs;
                for (int r = 0; r < repeats; ++r)
                    runs.push_back(run_in_child(n, delay, engine));
                std::sort(runs.begin(), runs.end(),
                          [](const run_figures &a, const run_figures &b) { return a.ms < b.ms; });
                const run_figures &mid = runs[runs.size() / 2];
                if (n == 1)
                    one_host[delay ? 1 : 0] = mid.ms;
                char name[64];
                std::snprintf(name, sizeof name, "%5d hosts, answer after %3d ms", n, delay);
                char line[240];
                const double ratio =
                    one_host[delay ? 1 : 0] > 0 ? mid.ms / one_host[delay ? 1 : 0] : 0;
                std::snprintf(line, sizeof line,
                              "%-36s median %8.1f ms  (min %.1f, max %.1f)  %.2fx one host, "
                              "threads %d, %.1f KiB/host",
                              name, mid.ms, runs.front().ms, runs.back().ms, ratio, mid.threads,
                              mid.kib_per_host);
                note(line);
            }
        }
    }
}

}  // namespace bench
