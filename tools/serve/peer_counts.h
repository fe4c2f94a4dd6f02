// Open connections per peer address, for --max-connections-per-peer. Any
// thread may call; only addresses with a connection open are kept.
#ifndef QN_SERVE_PEER_COUNTS_H
#define QN_SERVE_PEER_COUNTS_H

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace serve {

class peer_counts {
public:
    // One more connection from peer: false (nothing counted) when it has
    // max (at least 1) open already.
    bool add(const std::string &peer, size_t max);
    void remove(const std::string &peer);

private:
    std::mutex mu_;
    std::unordered_map<std::string, size_t> open_;
};

}  // namespace serve

#endif
