// A fixed number of worker threads fed from a bounded queue.
#ifndef QN_SERVE_WORKER_POOL_H
#define QN_SERVE_WORKER_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace serve {

class WorkerPool {
public:
    WorkerPool(int threads, size_t queue_limit);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Queues a job; false (the job not taken) when the queue is full or the
    // pool is stopping.
    bool submit(std::function<void()> job);
    // Lets the queued and running jobs finish, then joins the threads.
    void stop();

private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t limit_;
    bool stopping_ = false;
};

}  // namespace serve

#endif
