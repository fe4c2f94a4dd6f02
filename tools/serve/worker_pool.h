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

    // Queues a job; false (the job not taken) when the pool is stopping or
    // queue_limit jobs wait already beyond those that free workers will
    // take.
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
    size_t workers_;
    size_t busy_ = 0;  // workers running a job
    bool stopping_ = false;
};

}  // namespace serve

#endif
