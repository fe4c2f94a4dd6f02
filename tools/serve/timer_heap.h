// A binary min-heap of deadlines whose entries live in the timed objects
// themselves: no allocation per entry, and moving an entry's time is
// O(log n). The event loop keeps one entry per connection.
#ifndef QN_SERVE_TIMER_HEAP_H
#define QN_SERVE_TIMER_HEAP_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace serve {

struct timed {
    static constexpr size_t kNotQueued = static_cast<size_t>(-1);
    int64_t timer_at = 0;             // when the entry comes due
    size_t timer_index = kNotQueued;  // position in the heap
};

class timer_heap {
public:
    bool empty() const { return heap_.empty(); }
    timed *top() const { return heap_.empty() ? nullptr : heap_.front(); }
    // Queues t at time at, or moves it there when queued already.
    void set(timed *t, int64_t at);
    void remove(timed *t);

private:
    void up(size_t i);
    void down(size_t i);
    void place(size_t i, timed *t)
    {
        heap_[i] = t;
        t->timer_index = i;
    }

    std::vector<timed *> heap_;
};

}  // namespace serve

#endif
