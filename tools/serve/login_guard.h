// Slows down password guessing from one peer address. After a failed
// login the refusal waits first_delay, doubled with each further failure
// from that address up to 40 times first_delay, and the next login from the
// address is not checked before that refusal goes out: parallel
// connections guess no faster than one after another. A successful login
// from the address forgets its failures; so does an address silent for ten
// minutes. The table of addresses is bounded: past its capacity the
// address that failed longest ago is forgotten. Any thread may call.
#ifndef QN_SERVE_LOGIN_GUARD_H
#define QN_SERVE_LOGIN_GUARD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace serve {

class login_guard {
public:
    static constexpr size_t kDefaultPeers = 4096;
    static constexpr int64_t kMaxFactor = 40;
    static constexpr int64_t kForgetMs = 10 * 60 * 1000;

    // first_delay_ms 0: never slows anything down.
    explicit login_guard(int64_t first_delay_ms, size_t peers = kDefaultPeers);

    // Before a login from peer is checked at now (ms): 0 when it may be
    // checked now, which takes the address's turn; else how many ms until
    // its turn comes.
    int64_t admit(const std::string &peer, int64_t now);
    // The login failed: how many ms its refusal waits.
    int64_t failed(const std::string &peer, int64_t now);
    void succeeded(const std::string &peer);

private:
    struct entry {
        unsigned failures = 0;
        int64_t turn_at = 0;  // no check before this
        int64_t last = 0;     // the last failure
        std::list<std::string>::iterator age;
    };
    int64_t delay(unsigned failures) const;
    void forget(std::unordered_map<std::string, entry>::iterator it);

    const int64_t first_ms_;
    const size_t capacity_;
    std::mutex mu_;
    std::unordered_map<std::string, entry> peers_;
    std::list<std::string> ages_;  // most recent failure first
    std::atomic<size_t> size_{0};  // peers_.size(): a success looks without the lock
};

}  // namespace serve

#endif
