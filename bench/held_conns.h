// Many connections to one loopback port held open by the benchmark: silent
// ones (connected, nothing sent) or idle kept-alive ones (one request each,
// its reply read, then nothing more).
#ifndef QUILAN_BENCH_HELD_CONNS_H
#define QUILAN_BENCH_HELD_CONNS_H

#include <string>
#include <vector>

namespace bench {

// What became of the connections opened.
struct held_report {
    int wanted = 0;
    int connected = 0;  // TCP connection made
    int failed = 0;     // connect failed or did not finish in time
    int answered = 0;   // got a 2xx reply to their request (kept open)
    int refused = 0;    // got another status (closed by us)
    int closed = 0;     // the server closed them without a reply
    int waiting = 0;    // sent a request, no reply yet when the time ran out
};

// The status of an HTTP answer once its head and Content-Length body are
// in `got`, else 0; -1 when it has no status line.
int answer_status(const std::string &got);

class held_connections {
public:
    held_connections() = default;
    held_connections(const held_connections &) = delete;
    held_connections &operator=(const held_connections &) = delete;
    ~held_connections() { close_all(); }

    // Opens n connections to 127.0.0.1:port, a bounded number of them in
    // progress at a time. With a non-empty request, sends it on each and
    // reads the reply. Gives up on what is not done within deadline_s, or
    // after 1 s without any progress once all were started.
    held_report open(int port, int n, const std::string &request, double deadline_s);
    // How many of the held connections the server has not closed.
    int still_open();
    void close_all();

private:
    std::vector<int> fds_;
};

}  // namespace bench

#endif
