// quilan-serve: the storage-server API and the appliance admin servlet on
// HTTP, HTTPS, QLP and QLP-S, with in-memory models behind them.
#include <libxml/parser.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sched.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "descriptors.h"
#include "http_session.h"
#include "listener.h"
#include "login_guard.h"
#include "loop_group.h"
#include "qlp_session.h"
#include "reply_memory.h"
#include "request_budget.h"
#include "services.h"
#include "session_env.h"
#include "storage_api.h"
#include "storage_model.h"
#include "tls_context.h"
#include "users.h"

namespace {

using serve::config;

// Builds the server from its configuration, runs it until a stop signal and returns the exit
// status. Setup goes in dependency order: users, TLS contexts, blocked signals, listening sockets,
// then the model, services and memory budgets that the session environment ties together. Only
// then does the loop group start its threads, while the main thread waits on the signal
// descriptor. A setup step that fails ends with status 2.
struct server_free {
    void operator()(vorn_server_t *s) const { vorn_server_free(s); }
};

// One row per possible listener: a negative port disables it, and port 0 lets the system pick a
// free one.
struct listener_spec {
    const char *name;
    int port;
    bool tls;
    const serve::protocol *proto;
};

// Counts the CPUs this process may run on, so a process pinned to 2 of 16 gets 2. If the affinity
// call fails, the online count stands in; its error value of -1 becomes 1.
int cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

int run(const config &cfg)
{
    vorn_set_max_attributes(cfg.max_attributes);
    serve::user_store users;
    if (!users.load(cfg))
        return 2;
    if (users.size() == 0)
        std::fprintf(stderr, "quilan-serve: no users configured; every request will be refused\n");

    const listener_spec specs[] = {
        {"http", cfg.http_port, false, &serve::http_protocol},
        {"https", cfg.https_port, true, &serve::http_protocol},
        {"qlp", cfg.qlp_port, false, &serve::qlp_protocol},
        {"qlps", cfg.qlps_port, true, &serve::qlp_protocol},
    };
    // A TLS context of its own for each TLS listener: no session cache,
    // ticket key or setting is shared between them.
    serve::tls_context tls[std::size(specs)];
    // Slots line up with specs by index; those of plain or disabled listeners stay unset.
    for (size_t i = 0; i < std::size(specs); ++i) {
        if (specs[i].port < 0 || !specs[i].tls)
            continue;
        tls[i].reset(serve::tls_server_context(cfg.cert_file, cfg.key_file));
        if (!tls[i])
            return 2;
    }

    // SIGINT, SIGTERM and SIGHUP (there is no log file to reopen) stop the
    // server. They arrive on a descriptor that this thread reads; they are
    // blocked before any thread starts so that no thread takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    int sig_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (sig_fd < 0) {
        std::fprintf(stderr, "quilan-serve: cannot set up signal handling: %s\n",
                     std::strerror(errno));
        return 2;
    }
    const size_t descriptor_limit = serve::raise_descriptor_limit();

    std::vector<serve::listener> listeners;
    for (const listener_spec &s : specs) {
        if (s.port < 0)
            continue;
        serve::listener l;
        l.name = s.name;
        l.proto = s.proto;
        // The row's position in specs picks its context: https is row 1, so tls[1].
        l.ctx = tls[&s - specs].get();
        if (!serve::open_listener(cfg.bind_address, s.port, &l)) {
            serve::close_listeners(listeners);
            close(sig_fd);
            return 2;
        }
        listeners.push_back(l);
    }
    if (listeners.empty()) {
        std::fprintf(stderr, "quilan-serve: every listener is disabled\n");
        close(sig_fd);
        return 2;
    }

    // Done while no loop or worker exists yet, so that libxml2's global state is set up before
    // several threads can use it.
    xmlInitParser();
    serve::storage_model model(cfg.max_volumes);
    model.populate(cfg.populate);
    // Declared after the model and before the services, so it is freed after the services that
    // were given its raw pointer and before the model it was given.
    std::unique_ptr<vorn_server_t, server_free> api(serve::storage_api_server(&model, &users));
    if (!api) {
        std::fprintf(stderr, "quilan-serve: cannot create the API server\n");
        serve::close_listeners(listeners);
        close(sig_fd);
        return 2;
    }
    serve::local_services services(api.get(), cfg.trim_after);
    serve::login_guard guard(cfg.login_delay_ms);
    // The callback captures services by reference, so services must be declared before both
    // budgets.
    serve::request_budget budget(cfg.max_request_memory > 0 ? cfg.max_request_memory
                                                            : serve::default_request_memory(),
                                 [&services] { services.after_flood(); });
    serve::request_budget replies(cfg.max_reply_memory > 0 ? cfg.max_reply_memory
                                                           : serve::default_reply_memory(),
                                  [&services] { services.after_flood(); });
    serve::session_env env{cfg, users, services, &guard, &budget, &replies};

    const int n = cores();
    const int workers = cfg.workers > 0 ? cfg.workers : n;
    const int loops = cfg.loops > 0 ? cfg.loops : n;
    int rc = 0;
    {
        serve::loop_group group(env, loops, workers, cfg.queue_limit, cfg.max_connections);
        if (!group.start(listeners, descriptor_limit)) {
            // A failed start leaves the listeners open, whereas stop closes them itself.
            serve::close_listeners(listeners);
            rc = 2;
        } else {
            // The one line that scripts read: every enabled listener and its port.
            std::string ports = "ports";
            for (const serve::listener &l : listeners)
                ports += " " + l.name + "=" + std::to_string(l.port);
            std::printf("%s\n", ports.c_str());
            // Standard output to a pipe is block-buffered and this thread is about to block, so
            // without the flush a waiting script would not see the ports.
            std::fflush(stdout);
            signalfd_siginfo info;
            // Blocks until one of the stop signals arrives; a read interrupted before that is
            // retried.
            while (read(sig_fd, &info, sizeof info) < 0 && errno == EINTR) {}
            if (!group.stop(listeners)) {
                // Requests still run past the grace period: their
                // connections end with the process.
                std::fprintf(stderr, "quilan-serve: grace period over; requests still running "
                                     "are cut off\n");
                std::fprintf(stderr, "quilan-serve: stopped\n");
                // Skips destructors: the group's would join threads that are still running, and
                // could wait without limit.
                _exit(0);
            }
            std::fprintf(stderr, "quilan-serve: stopped\n");
        }
    }
    close(sig_fd);
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    config cfg;
    bool exit_now = false;
    if (!serve::parse_args(argc, argv, cfg, &exit_now))
        return 2;
    if (exit_now)
        return 0;
    int rc = run(cfg);
    // Comes after run has returned, with the loop threads joined and its objects destroyed.
    xmlCleanupParser();
    return rc;
}
