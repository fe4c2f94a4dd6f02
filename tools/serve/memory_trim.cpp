// The thread that gives freed memory back to the system after large replies.
#include "memory_trim.h"

#include <quilan/platform.h>

#include <malloc.h>

namespace serve {
namespace {

// Blocks of the C library at least this large get a mapping of their own,
// given back when freed. Left alone, the C library raises that bound to the
// size of the largest block freed so far (up to 32 MiB), and then keeps
// reply-sized blocks in each worker thread's arena.
constexpr int kMapAlone = 1 << 20;

}  // namespace

memory_trimmer::memory_trimmer(size_t threshold) : threshold_(threshold)
{
    if (threshold_ == 0)
        return;
    mallopt(M_MMAP_THRESHOLD, kMapAlone);
    thread_ = std::thread([this] { run(); });
}

memory_trimmer::~memory_trimmer()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void memory_trimmer::after_reply(size_t bytes)
{
    if (threshold_ == 0 || bytes < threshold_)
        return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        wanted_ = true;
    }
    cv_.notify_one();
}

void memory_trimmer::after_flood()
{
    if (threshold_ == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        wanted_ = flood_ = true;
    }
    cv_.notify_one();
}

void memory_trimmer::run()
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return wanted_ || stopping_; });
        if (stopping_)
            return;
        const bool flood = flood_;
        wanted_ = flood_ = false;
        lock.unlock();
        mempool_trim();
        if (flood)
            malloc_trim(0);
        lock.lock();
    }
}

}  // namespace serve
