// The worker pool: a bounded job queue and workers that watch it a short
// while before they sleep.
#include "worker_pool.h"

#include "clock.h"

namespace serve {
namespace {

// How long an idle worker watches the queue before it sleeps.
constexpr int64_t kWatchNs = 50 * 1000;

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

worker_pool::worker_pool(int threads, size_t queue_limit)
    : limit_(queue_limit), max_watching_(threads > 3 ? static_cast<size_t>(threads) / 4 : 1)
{
    threads_.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this] { run(); });
}

worker_pool::~worker_pool() { stop(); }

bool worker_pool::submit(std::function<void(bool)> job)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_ || queue_.size() >= limit_)
            return false;
        queue_.push_back(std::move(job));
        queued_.store(queue_.size(), std::memory_order_release);
        // A watching worker takes the job (it looks at the queue under the
        // lock before it sleeps); else a sleeping one is woken.
        wake = watching_ == 0;
    }
    if (wake)
        cv_.notify_one();
    return true;
}

void worker_pool::close()
{
    std::deque<std::function<void(bool)>> unstarted;
    {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
        unstarted.swap(queue_);
        queued_.store(0, std::memory_order_release);
    }
    for (std::function<void(bool)> &job : unstarted)
        job(false);
}

void worker_pool::stop()
{
    close();
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread &t : threads_)
        if (t.joinable())
            t.join();
    threads_.clear();
}

bool worker_pool::watch() const
{
    const int64_t until = now_ns() + kWatchNs;
    for (int i = 0;; ++i) {
        if (queued_.load(std::memory_order_acquire) > 0)
            return true;
        relax();
        if ((i & 63) == 63 && now_ns() >= until)
            return false;
    }
}

void worker_pool::run()
{
    std::unique_lock<std::mutex> lock(mu_);
    bool watched = false;  // the last look found nothing: sleep next
    for (;;) {
        if (queue_.empty()) {
            if (stopping_)
                return;
            if (!watched && watching_ < max_watching_) {
                ++watching_;
                lock.unlock();
                watched = !watch();
                lock.lock();
                --watching_;
                continue;  // look again under the lock
            }
            cv_.wait(lock);
            watched = false;
            continue;
        }
        std::function<void(bool)> job = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
        lock.unlock();
        job(true);
        job = nullptr;
        lock.lock();
    }
}

}  // namespace serve
