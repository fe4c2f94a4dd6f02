// The Python package against the C library on the same quilan-serve. The
// Python script (python_bench.py, run by the interpreter of a virtual
// environment with the package installed) measures the package against the
// C library's keep-alive call rate, which this program measures in a child
// of its own (--invoke-rate) in turn with the script's stretches, against
// itself on eight threads, against http.client with ElementTree, and
// quilan.parse against ElementTree and lxml, printing its own rows.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "harness.h"
#include "invoke_loop.h"
#include "sections.h"
#include "serve_peer.h"

namespace bench {
namespace {

constexpr const char *kUser = "bench";
constexpr double kBudget = 1.0;

}  // namespace

int invoke_rate_child(int argc, char **argv)
{
    // --invoke-rate PORT USER [THREADS], the password in QN_BENCH_PASSWORD.
    const char *password = std::getenv("QN_BENCH_PASSWORD");
    if (argc < 4 || !password)
        return 2;
    const int port = std::atoi(argv[2]);
    const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
    std::atomic<int> ready{0}, failed{0};
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            qn_server_t *s = open_bench_handle(port, QN_STYLE_LOGIN_PASSWORD,
                                               QN_SERVER_TRANSPORT_HTTP, true, argv[3], password);
            qn_elem_t *request = qn_elem_new("volume-list");
            std::string failure;
            if (invoke_rate(s, request, &failure, 0.05) <= 0)
                ++failed;
            ++ready;
            while (!go)
                std::this_thread::yield();
            long n = 0;
            while (!stop) {
                qn_elem_free(qn_server_invoke_elem(s, request));
                ++n;
            }
            calls += n;
            qn_elem_free(request);
            qn_server_close(s);
        });
    while (ready < threads)
        std::this_thread::yield();
    go = true;
    const double t0 = now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kBudget));
    stop = true;
    for (std::thread &w : workers)
        w.join();
    const double elapsed = now() - t0;
    if (failed > 0) {
        std::fprintf(stderr, "quilan-bench --invoke-rate: a call failed\n");
        return 1;
    }
    std::printf("%.1f\n", static_cast<double>(calls) / elapsed);
    return 0;
}

void run_python(const char *self, const char *serve_binary, const char *python)
{
    section("Python package: quilan against the C library and the standard library");
    if (!python) {
        note("no --python interpreter with the package given (bench/run.sh makes one); skipped");
        return;
    }
    const std::string password = random_password();
    serve_process server;
    if (!server.start_with(serve_binary, kUser, password.c_str(),
                           {"--bind", "127.0.0.1", "--http-port", "0", "--https-port", "-1",
                            "--qlp-port", "-1", "--qlps-port", "-1"},
                           false)) {
        note("quilan-serve not available; section skipped");
        return;
    }
    // Volumes enough for a reply of about 1 KB, as in the round trips.
    qn_server_t *setup = open_bench_handle(server.http_port(), QN_STYLE_LOGIN_PASSWORD,
                                           QN_SERVER_TRANSPORT_HTTP, true, kUser, password.c_str());
    for (int i = 0; i < 7; ++i) {
        const std::string name = "bench_volume_" + std::to_string(i);
        qn_elem_free(qn_server_invoke(setup, "volume-create", "volume", name.c_str(), "size",
                                      "1073741824", static_cast<char *>(nullptr)));
    }
    qn_server_close(setup);
    child_process script;
    const std::vector<std::string> argv = {python,     QN_BENCH_PYTHON_SCRIPT,
                                           "--port",   std::to_string(server.http_port()),
                                           "--user",   kUser,
                                           "--c-loop", self};
    if (!script.start(argv, -1, -1, {"QN_BENCH_PASSWORD=" + password})) {
        note(std::string("cannot start ") + python + "; skipped");
        return;
    }
    const int status = script.wait(600);
    if (status != 0)
        note("the Python script failed (status " + std::to_string(status) + ")");
}

}  // namespace bench
