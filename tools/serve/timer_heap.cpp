// The timer heap's insert, move, removal and sifting.
#include "timer_heap.h"

namespace serve {

// Keeps the entry due soonest at the front of the heap. up and down shift the entries they pass
// through place, so each queued entry's timer_index names its slot, and set and remove find an
// entry by that index without searching.
void timer_heap::set(timed *t, int64_t at)
{
    const int64_t was = t->timer_at;
    t->timer_at = at;
    if (t->timer_index == timed::kNotQueued) {
        heap_.push_back(t);
        t->timer_index = heap_.size() - 1;
        up(t->timer_index);
    } else if (at < was) {
        up(t->timer_index);
    } else {
        down(t->timer_index);
    }
}

void timer_heap::remove(timed *t)
{
    const size_t i = t->timer_index;
    if (i == timed::kNotQueued)
        return;
    t->timer_index = timed::kNotQueued;
    timed *last = heap_.back();
    heap_.pop_back();
    if (last == t)
        return;
    // The last entry may come from another branch, due before the parent of i or after its
    // children, so both directions are tried. down starts from wherever up left it.
    place(i, last);
    up(i);
    down(last->timer_index);
}

void timer_heap::up(size_t i)
{
    timed *t = heap_[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (heap_[parent]->timer_at <= t->timer_at)
            break;
        place(i, heap_[parent]);
        i = parent;
    }
    place(i, t);
}

void timer_heap::down(size_t i)
{
    timed *t = heap_[i];
    const size_t n = heap_.size();
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n)
            break;
        if (child + 1 < n && heap_[child + 1]->timer_at < heap_[child]->timer_at)
            ++child;
        if (heap_[child]->timer_at >= t->timer_at)
            break;
        place(i, heap_[child]);
        i = child;
    }
    place(i, t);
}

}  // namespace serve
