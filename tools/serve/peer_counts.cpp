// Counting the open connections of each peer address.
#include "peer_counts.h"

namespace serve {

bool peer_counts::add(const std::string &peer, size_t max)
{
    std::lock_guard<std::mutex> lock(mu_);
    size_t &n = open_[peer];
    if (n >= max)
        return false;
    ++n;
    return true;
}

void peer_counts::remove(const std::string &peer)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(peer);
    if (it != open_.end() && --it->second == 0)
        open_.erase(it);
}

}  // namespace serve
