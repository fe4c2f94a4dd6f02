// Gives memory freed after large replies back to the system. The library's
// pool keeps freed blocks for reuse and the C library keeps large blocks in
// per-thread arenas, so after one very large reply an idle server would
// otherwise stay near its peak size. Pool trims run on a thread of their
// own: no reply waits for them.
#ifndef QN_SERVE_MEMORY_TRIM_H
#define QN_SERVE_MEMORY_TRIM_H

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace serve {

class memory_trimmer {
public:
    // Replies of at least `threshold` bytes start a trim; 0 never does, and
    // leaves the C library's settings alone.
    explicit memory_trimmer(size_t threshold);
    ~memory_trimmer();
    memory_trimmer(const memory_trimmer &) = delete;
    memory_trimmer &operator=(const memory_trimmer &) = delete;

    // Called once a reply is made and what built it is freed. Trims asked
    // for while one runs make one more after it.
    void after_reply(size_t bytes);
    // Called once the request bodies of a flood are freed: the C library's
    // free memory, kept by the threads that read them, goes back too.
    void after_flood();

private:
    void run();

    size_t threshold_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool wanted_ = false;
    bool flood_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace serve

#endif
