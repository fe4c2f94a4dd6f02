// quilan-serve: the storage-server API and the appliance admin servlet on
// HTTP, HTTPS, QLP and QLP-S, with in-memory models behind them.
#include <libxml/parser.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "http_session.h"
#include "listener.h"
#include "qlp_session.h"
#include "services.h"
#include "storage_api.h"
#include "storage_model.h"
#include "stream.h"
#include "tls_context.h"
#include "users.h"
#include "worker_pool.h"

namespace {

using serve::Config;

// How long requests in progress may take to finish once a stop is asked for.
constexpr int64_t kShutdownGraceMs = 1000;

struct ServerFree { void operator()(vorn_server_t *s) const { vorn_server_free(s); } };

struct ListenerSpec {
    const char *name;
    int port;
    bool tls;
    bool qlp;
};

int run(const Config &cfg) {
    serve::UserStore users;
    if (!users.load(cfg)) return 2;
    if (users.size() == 0)
        std::fprintf(stderr, "quilan-serve: no users configured; every request will be refused\n");

    const ListenerSpec specs[] = {
        {"http", cfg.http_port, false, false},
        {"https", cfg.https_port, true, false},
        {"qlp", cfg.qlp_port, false, true},
        {"qlps", cfg.qlps_port, true, true},
    };
    // A TLS context of its own for each TLS listener: no session cache,
    // ticket key or setting is shared between them.
    serve::TlsContext tls[std::size(specs)];
    for (size_t i = 0; i < std::size(specs); ++i) {
        if (specs[i].port < 0 || !specs[i].tls) continue;
        tls[i].reset(serve::tls_server_context(cfg.cert_file, cfg.key_file));
        if (!tls[i]) return 2;
    }

    // SIGINT and SIGTERM arrive on a descriptor that the accept loop polls;
    // they are blocked before any thread starts so that no thread takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int sig_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    int wake[2] = {-1, -1};
    if (sig_fd < 0 || pipe2(wake, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "quilan-serve: cannot set up signal handling: %s\n",
                     std::strerror(errno));
        return 2;
    }

    std::vector<serve::Listener> listeners;
    std::vector<const ListenerSpec *> kinds;
    for (const ListenerSpec &s : specs) {
        if (s.port < 0) continue;
        serve::Listener l;
        l.name = s.name;
        if (!serve::open_listener(cfg.bind_address, s.port, &l)) {
            serve::close_listeners(listeners);
            return 2;
        }
        listeners.push_back(l);
        kinds.push_back(&s);
    }
    if (listeners.empty()) {
        std::fprintf(stderr, "quilan-serve: every listener is disabled\n");
        return 2;
    }

    xmlInitParser();
    serve::StorageModel model(cfg.max_volumes);
    model.populate(cfg.populate);
    std::unique_ptr<vorn_server_t, ServerFree> api(serve::storage_api_server(&model, &users));
    if (!api) {
        std::fprintf(stderr, "quilan-serve: cannot create the API server\n");
        serve::close_listeners(listeners);
        return 2;
    }
    serve::LocalServices services(api.get(), cfg.trim_after);
    serve::SessionEnv env{cfg, users, services, wake[0]};

    // The one line that scripts read: every enabled listener and its port.
    std::string ports = "ports";
    for (const serve::Listener &l : listeners)
        ports += " " + l.name + "=" + std::to_string(l.port);
    std::printf("%s\n", ports.c_str());
    std::fflush(stdout);

    {
        serve::WorkerPool pool(cfg.workers, cfg.queue_limit);
        serve::accept_loop(listeners, sig_fd, [&](size_t index, int fd, std::string peer) {
            const ListenerSpec *kind = kinds[index];
            SSL_CTX *ctx = tls[kind - specs].get();
            bool taken = pool.submit([&env, &cfg, ctx, kind, fd, peer] {
                serve::Stream stream(fd, ctx, peer);
                if (stream.handshake(serve::now_ms() + cfg.read_timeout_ms, env.wake_fd) !=
                    serve::IoResult::Ok)
                    return;
                if (kind->qlp) serve::serve_qlp(stream, env);
                else serve::serve_http(stream, env);
            });
            if (taken) return;
            if (kind->tls) close(fd);
            else if (kind->qlp) serve::qlp_refuse_busy(fd);
            else serve::http_refuse_busy(fd);
        });
        // Stop accepting, wake idle sessions, let running requests finish.
        serve::close_listeners(listeners);
        serve::set_shutdown_deadline(serve::now_ms() + kShutdownGraceMs);
        char one = 1;
        ssize_t rc = write(wake[1], &one, 1);
        (void)rc;
        pool.stop();
    }
    close(wake[0]);
    close(wake[1]);
    close(sig_fd);
    std::fprintf(stderr, "quilan-serve: stopped\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Config cfg;
    bool exit_now = false;
    if (!serve::parse_args(argc, argv, cfg, &exit_now)) return 2;
    if (exit_now) return 0;
    int rc = run(cfg);
    xmlCleanupParser();
    return rc;
}
