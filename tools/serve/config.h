// Command-line configuration of quilan-serve.
#ifndef QN_SERVE_CONFIG_H
#define QN_SERVE_CONFIG_H

#include <cstddef>
#include <string>
#include <vector>

namespace serve {

struct user_spec {
    std::string name;
    std::string role;
};

struct config {
    std::string bind_address = "127.0.0.1";
    // -1: listener off; 0: pick a free port.
    int http_port = 0;
    int https_port = 0;
    int qlp_port = 0;
    int qlps_port = 0;
    std::string cert_file;
    std::string key_file;
    std::vector<user_spec> users;         // --user NAME:ROLE, password from the environment
    std::vector<std::string> user_files;  // --users FILE of user:password:role lines
    size_t max_body = 1024 * 1024;
    size_t max_request_memory = 0;  // request bodies of all connections; 0: sized to the machine
    size_t max_reply_memory = 0;    // replies of all connections, made or held; 0: the default
    size_t min_send_rate = 4096;    // bytes per second an answer must be read at; 0: no bound
    size_t max_header_bytes = 16 * 1024;
    size_t max_header_count = 64;
    int max_attributes = 4096;            // of a start tag in a request document
    int idle_timeout_ms = 30000;          // wait for the next request on a kept connection
    int read_timeout_ms = 10000;          // a whole request head and body, and each answer
    int workers = 0;                      // worker threads; 0: one per core
    int loops = 0;                        // event-loop threads; 0: one per core
    size_t queue_limit = 4096;            // complete requests waiting for a worker
    size_t max_connections = 50000;       // open connections (capped by the descriptor limit)
    size_t max_connections_per_peer = 0;  // open connections of one peer address; 0: no limit
    int grace_period_s = 5;               // a stop's wait for the answers in flight
    int login_delay_ms = 50;              // first delay of a failed login from an address; 0: none
    bool chunked_replies = false;         // HTTP replies in chunked coding
    size_t max_volumes = 1000000;         // volumes the storage model holds
    size_t populate = 0;                  // volumes created at start-up
    size_t trim_after = 1024 * 1024;      // replies that give freed memory back; 0: none
    bool verbose = false;
};

// Parses argv into cfg. On a bad or unknown option writes a message to
// standard error and returns false; "--help" prints usage and sets *exit_now.
bool parse_args(int argc, char **argv, config &cfg, bool *exit_now);

}  // namespace serve

#endif
