// The server-attack section: quilan-serve attacked on purpose from
// loopback (bodies without credentials, the worst start tag, unread
// replies, a stop with a full queue), and the clients against a peer whose
// reply is one huge start tag. What its parts share.
#ifndef QUILAN_BENCH_BENCH_SERVER_ATTACK_H
#define QUILAN_BENCH_BENCH_SERVER_ATTACK_H

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"

namespace bench {

struct attack_env {
    server_env base;         // the admin user "bench", the temporary folder
    std::string users_file;  // with the read-only user below, mode 0600
    std::string reader = "reader";
    std::string reader_password;
    std::string invoke, admin;  // the clients' binaries ("" when not built)
    long nofile = 0;            // RLIMIT_NOFILE in force
};

// quilan-serve with its default options, the users file and `extra`.
bool start_attacked(const attack_env &env, serve_process &p,
                    const std::vector<std::string> &extra = {});

// Megabytes (10^6 bytes) of a /proc figure in kB.
double mb(long kb);

// Samples a process's VmRSS on a thread of its own every 10 ms until
// finish(); the largest value seen, in kB.
class rss_sampler {
public:
    explicit rss_sampler(pid_t pid);
    ~rss_sampler() { finish(); }
    rss_sampler(const rss_sampler &) = delete;
    rss_sampler &operator=(const rss_sampler &) = delete;
    long finish();
    long now_kb() const;

private:
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

// "met" or "MISSED".
const char *verdict(bool met);

void run_attack_bodies(attack_env &env);
void run_attack_worst_tag(attack_env &env);
void run_attack_huge_reply_tag(attack_env &env);
void run_attack_unread_lists(attack_env &env);
void run_attack_stop(attack_env &env);

}  // namespace bench

#endif
