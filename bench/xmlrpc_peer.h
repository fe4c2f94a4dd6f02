// The xmlrpc-c reference of the round-trip benchmark.
#ifndef QUILAN_BENCH_XMLRPC_PEER_H
#define QUILAN_BENCH_XMLRPC_PEER_H

#include <cstddef>

namespace bench {

// Calls per second of an xmlrpc-c client calling an xmlrpc-c (Abyss)
// server on loopback for about `seconds`, with a request and a reply of
// about the given sizes; 0 when xmlrpc-c is absent or the calls fail.
double xmlrpc_rate(double seconds, size_t request_bytes, size_t reply_bytes);

}  // namespace bench

#endif
