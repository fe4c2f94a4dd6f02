// The table of addresses with failed logins: their turns and delays.
#include "login_guard.h"

#include <algorithm>

namespace serve {

// Keeps one entry per failing address in peers_ and the same addresses in ages_, ordered by latest
// failure, both under mu_. A caller asks admit before checking a login, then reports the result to
// failed or succeeded. A capacity of 0 is raised to 1, so a full table has an entry to evict.
login_guard::login_guard(int64_t first_delay_ms, size_t peers)
    : first_ms_(first_delay_ms), capacity_(std::max<size_t>(peers, 1))
{}

int64_t login_guard::delay(unsigned failures) const
{
    const int64_t most = first_ms_ * kMaxFactor;
    int64_t d = first_ms_;
    // With first_ms_ 100 the cap is 4000: failures 1, 2 and 6 give 100, 200 and 3200, and the
    // seventh doubles to 6400 but returns 4000.
    for (unsigned i = 1; i < failures && d < most; ++i)
        d *= 2;
    return std::min(d, most);
}

void login_guard::forget(std::unordered_map<std::string, entry>::iterator it)
{
    // The entry holds the list iterator, so the list node goes first. The caller must hold mu_.
    ages_.erase(it->second.age);
    peers_.erase(it);
    size_.store(peers_.size(), std::memory_order_relaxed);
}

int64_t login_guard::admit(const std::string &peer, int64_t now)
{
    if (first_ms_ == 0 || size_.load(std::memory_order_relaxed) == 0)
        return 0;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end())
        return 0;
    entry &e = it->second;
    if (now - e.last > kForgetMs) {
        forget(it);
        return 0;
    }
    if (now < e.turn_at)
        return e.turn_at - now;
    // This check takes the turn: until it ends, as if it failed.
    e.turn_at = now + delay(e.failures + 1);
    return 0;
}

int64_t login_guard::failed(const std::string &peer, int64_t now)
{
    if (first_ms_ == 0)
        return 0;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) {
        if (peers_.size() >= capacity_)
            forget(peers_.find(ages_.back()));
        ages_.push_front(peer);
        it = peers_.emplace(peer, entry()).first;
        it->second.age = ages_.begin();
        size_.store(peers_.size(), std::memory_order_relaxed);
    } else {
        ages_.splice(ages_.begin(), ages_, it->second.age);
    }
    entry &e = it->second;
    // Stopping at 64 keeps the counter from wrapping; the delay reaches its cap long before.
    if (e.failures < 64)
        ++e.failures;
    const int64_t d = delay(e.failures);
    e.turn_at = now + d;
    e.last = now;
    return d;
}

void login_guard::succeeded(const std::string &peer)
{
    if (size_.load(std::memory_order_relaxed) == 0)
        return;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = peers_.find(peer);
    if (it != peers_.end())
        forget(it);
}

}  // namespace serve
