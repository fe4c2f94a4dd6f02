// A fixed number of worker threads fed from a bounded queue. A worker that
// runs out of jobs watches the queue for a short while before it sleeps,
// and a new job wakes a sleeping worker only when no worker is watching:
// under a steady stream of short jobs the workers seldom sleep, and the
// queue seldom costs a wake-up.
#ifndef QN_SERVE_WORKER_POOL_H
#define QN_SERVE_WORKER_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace serve {

class worker_pool {
public:
    worker_pool(int threads, size_t queue_limit);
    ~worker_pool();
    worker_pool(const worker_pool &) = delete;
    worker_pool &operator=(const worker_pool &) = delete;

    // Queues a job, which a worker calls with true; false (the job not
    // taken) when the pool is closed or queue_limit jobs wait already.
    bool submit(std::function<void(bool)> job);
    // Takes no more jobs and calls each queued one with false on the
    // calling thread; jobs running go on.
    void close();
    // Closes the pool, lets the running jobs finish and joins the threads.
    void stop();

private:
    void run();
    // Waits without the lock for a job to be queued, a short while;
    // true when one was seen.
    bool watch() const;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void(bool)>> queue_;
    std::vector<std::thread> threads_;
    size_t limit_;
    size_t watching_ = 0;  // workers looking at the queue instead of sleeping
    size_t max_watching_;
    std::atomic<size_t> queued_{0};  // queue_.size(), for the watchers
    bool closed_ = false;
    bool stopping_ = false;
};

}  // namespace serve

#endif
