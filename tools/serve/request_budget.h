// The memory that request bodies being read or run hold, across all
// connections: one bound for the whole server, so that many connections
// sending large bodies at once cannot exhaust memory (a second one bounds
// the memory of replies, reply_memory.h). A body grows with
// its data; each growth is charged here first and refused when the bound
// would be passed. Any thread may call.
#ifndef QN_SERVE_REQUEST_BUDGET_H
#define QN_SERVE_REQUEST_BUDGET_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace serve {

class request_budget {
public:
    // Once the bytes held fall to zero after at least this many were held,
    // drained runs (to give the freed memory back).
    static constexpr size_t kFloodBytes = 16 * 1024 * 1024;

    explicit request_budget(size_t limit, std::function<void()> drained = {})
        : limit_(limit), drained_(std::move(drained))
    {}

    // False, charging nothing, when bytes more would pass the limit.
    bool charge(size_t bytes);
    // Charges bytes that are held already, past the limit if need be.
    void charge_anyway(size_t bytes);
    void release(size_t bytes);
    size_t held() const { return held_.load(std::memory_order_relaxed); }

private:
    const size_t limit_;
    std::function<void()> drained_;
    std::atomic<size_t> held_{0};
    std::atomic<size_t> peak_{0};  // the most held since held was last zero
};

// Makes room in body for `more` bytes: it grows by doubling, to at most
// `limit` bytes unless more are needed, and what it grows by is charged to
// budget (nullptr: no bound) and added to *charged. False when the budget
// has no room; body is then unchanged.
bool grow_body(request_budget *budget, std::string &body, size_t more, size_t limit,
               size_t *charged);
// Frees body and releases what was charged for it.
void free_body(request_budget *budget, std::string &body, size_t *charged);

// The default bound: a quarter of physical memory, at least 64 MiB.
size_t default_request_memory();

}  // namespace serve

#endif
