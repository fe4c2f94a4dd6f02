// The bound on request memory and the growth of bodies within it.
#include "request_budget.h"

#include <unistd.h>

#include <algorithm>

namespace serve {
namespace {

// Counts the bytes held against one limit with atomics alone, and sizes bodies within it.
// grow_body charges before it allocates and adds to *charged, which free_body later hands to
// release. The release that brings held_ to zero also resets peak_ and may run drained_, on the
// releasing thread.
constexpr size_t kFirstRoom = 16 * 1024;

}  // namespace

bool request_budget::charge(size_t bytes)
{
    size_t held = held_.load(std::memory_order_relaxed);
    do {
        // Comparing this way round cannot overflow: with a limit of 100 and 70 held, 40 more are
        // refused because 70 > 60.
        if (bytes > limit_ || held > limit_ - bytes)
            return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    size_t peak = peak_.load(std::memory_order_relaxed);
    while (peak < held + bytes &&
           !peak_.compare_exchange_weak(peak, held + bytes, std::memory_order_relaxed)) {}
    return true;
}

void request_budget::charge_anyway(size_t bytes)
{
    const size_t held = held_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    size_t peak = peak_.load(std::memory_order_relaxed);
    while (peak < held && !peak_.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {}
}

void request_budget::release(size_t bytes)
{
    if (bytes == 0)
        return;
    // fetch_sub returns the value from before, so equality means that nothing is held now.
    if (held_.fetch_sub(bytes, std::memory_order_relaxed) != bytes)
        return;
    if (peak_.exchange(0, std::memory_order_relaxed) >= kFloodBytes && drained_)
        drained_();
}

bool grow_body(request_budget *budget, std::string &body, size_t more, size_t limit,
               size_t *charged)
{
    const size_t need = body.size() + more;
    if (need <= body.capacity())
        return true;
    // A full body of 16384 bytes, all charged, that needs 1000 more under a limit of 100000 grows
    // to 32768, and 16384 more are charged.
    const size_t room = std::max(need, std::min(limit, std::max(kFirstRoom, body.capacity() * 2)));
    const size_t added = room > *charged ? room - *charged : 0;
    if (budget != nullptr && !budget->charge(added))
        return false;
    *charged += added;
    body.reserve(room);
    return true;
}

void free_body(request_budget *budget, std::string &body, size_t *charged)
{
    // Freed before the release, so that drained_ finds the storage already given up; clear() would
    // keep the capacity.
    std::string().swap(body);
    if (budget != nullptr)
        budget->release(*charged);
    *charged = 0;
}

size_t default_request_memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    const size_t least = size_t(64) << 20;
    if (pages <= 0 || page <= 0)
        return least;
    return std::max(least, static_cast<size_t>(pages) * static_cast<size_t>(page) / 4);
}

}  // namespace serve
