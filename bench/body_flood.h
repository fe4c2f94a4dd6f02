// Many loopback connections that each send one request head and then a
// large body, all open at once: the heads go out on every connection
// first, then the bodies, a piece at a time on each as its socket takes
// it (or at an even pace), on a few threads; what the server answers on
// each is counted.
#ifndef QUILAN_BENCH_BODY_FLOOD_H
#define QUILAN_BENCH_BODY_FLOOD_H

#include <cstddef>
#include <map>
#include <string>

namespace bench {

struct flood_report {
    int wanted = 0;
    int connected = 0;           // made, head sent
    int failed = 0;              // not connected
    int bodies_sent = 0;         // the whole body went out
    std::map<int, int> answers;  // whole answers by status
    int closed = 0;              // closed by the server without a whole answer
    int unfinished = 0;          // still sending or waiting when the time ran out
    double connect_s = 0;        // until every head was sent
    double seconds = 0;          // from the first body byte to the last connection's end
};

// Opens n connections to 127.0.0.1:port, sends `head` on each and then
// body_bytes bytes of body ('x'): as fast as the sockets take them, or
// (spread_s > 0) each body evenly over spread_s seconds, so that every
// connection holds part of its body all that time; on `threads` threads,
// within deadline_s.
flood_report flood_bodies(int port, int n, const std::string &head, size_t body_bytes,
                          double spread_s, int threads, double deadline_s);

}  // namespace bench

#endif
