// wrk as the load generator of the server section: a Lua script that posts
// fixed request bytes, run for a few seconds at a number of connections.
#ifndef QUILAN_BENCH_WRK_RUNNER_H
#define QUILAN_BENCH_WRK_RUNNER_H

#include <string>

namespace bench {

// The wrk binary, or "" when it is not installed.
std::string find_wrk();

// A request as wrk should send it: method, path, header lines (without
// Host and Content-Length, which wrk writes) and body.
struct http_request {
    std::string method, path, body;
    std::string headers;  // "Name: value\r\n" lines
};

// Splits captured request bytes (head and Content-Length body) into an
// http_request; false when they are not a complete request.
bool split_request(const std::string &bytes, http_request *out);

// What one wrk run gave.
struct wrk_result {
    bool ok = false;
    std::string why;  // when !ok
    double seconds = 0;
    long requests = 0;
    double rps = 0;
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    long connect_errors = 0, read_errors = 0, write_errors = 0, timeouts = 0;
    long bad_status = 0;  // replies with a status of 400 or more
    long errors() const
    {
        return connect_errors + read_errors + write_errors + timeouts + bad_status;
    }
};

class wrk_runner {
public:
    // Writes the script for `request` into dir.
    bool prepare(const std::string &binary, const std::string &dir, const http_request &request);
    // Runs wrk against 127.0.0.1:port for `seconds` with `connections`
    // and min(connections, threads) threads; requests slower than
    // timeout_s count as time-outs (wrk's --timeout).
    wrk_result run(int port, int connections, int threads, int seconds, int timeout_s) const;

private:
    std::string binary_, dir_, script_, path_;
};

}  // namespace bench

#endif
