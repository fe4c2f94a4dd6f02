// The parts of the server section: what they share.
#ifndef QUILAN_BENCH_BENCH_SERVER_H
#define QUILAN_BENCH_BENCH_SERVER_H

#include <string>
#include <vector>

#include "quilan/client.h"
#include "serve_peer.h"
#include "wrk_runner.h"

namespace bench {

struct server_env {
    std::string serve;  // the quilan-serve binary
    std::string dir;    // the section's temporary folder
    std::string user = "bench";
    std::string password;
    wrk_runner wrk;  // prepared with the server-version request
    int wrk_threads = 1;
    int seconds = 5;              // each wrk run
    int wrk_timeout_s = 2;        // slower replies count as time-outs
    std::string version_request;  // the client's bytes for server-version
    http_request version;         // the same, split for wrk
};

// Raises the open-file limit to the hard limit: the server and the held
// connections need one descriptor each. The limit in force.
long raise_nofile();

// A temporary folder, removed with everything in it.
struct temp_dir {
    std::string path;  // "" when it could not be made
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
};

// The start of a server section: the quilan-serve binary is there (else a
// note says the section is skipped, and false), the benchmark's children
// are stopped if it dies, and env has the binary, the folder tmp and a
// fresh password.
bool prepare_section(const char *serve_binary, server_env &env, temp_dir &tmp);

// quilan-serve with its default options (and `extra`), the benchmark's
// admin user and the C library's own malloc settings, its messages into
// serve.log of the temporary folder.
bool start_default_serve(const server_env &env, serve_process &p,
                         const std::vector<std::string> &extra = {});

// A client handle for 127.0.0.1:port: HTTP, user and password, the path
// and keep-alive of the server type the round-trip section uses.
qn_server_t *open_client(const server_env &env, int port, bool keep_alive, int timeout_s);

// The bytes the library's client sends for `request`, captured on a
// loopback listener; "" when the capture failed.
std::string capture_request(const server_env &env, qn_elem_t *request);

// Whether a result element passed.
bool passed(qn_elem_t *r);

// Replies with a status below 400 per second (what wrk counts as good).
double good_rps(const wrk_result &r);

// Prints one wrk run: its rate as a row (with its ratio to `reference`
// when given) and its latency and errors as a note. With targets, the
// ratio, p99 and error targets of the benchmark are judged.
void print_wrk(const std::string &name, const wrk_result &r, const wrk_result *reference,
               const char *reference_name, bool targets);

void run_server_idle(server_env &env);
void run_server_silent(server_env &env);
void run_server_rss(server_env &env);

}  // namespace bench

#endif
