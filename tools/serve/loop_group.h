// The event loops and the worker pool of quilan-serve, sharing its
// listeners: connections spread over the loops as they are accepted, and
// every loop hands complete requests to the one pool. Counts the open
// connections against --max-connections, which leaves room for the
// server's own descriptors, and per peer address against
// --max-connections-per-peer.
#ifndef QN_SERVE_LOOP_GROUP_H
#define QN_SERVE_LOOP_GROUP_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "event_loop.h"
#include "listener.h"
#include "peer_counts.h"
#include "session_env.h"
#include "worker_pool.h"

namespace serve {

class loop_group final : public loop_host {
public:
    loop_group(const session_env &env, int loops, int workers, size_t queue_limit,
               size_t max_connections);
    ~loop_group();
    loop_group(const loop_group &) = delete;
    loop_group &operator=(const loop_group &) = delete;

    // Starts the loops on the listeners (which must outlive the group);
    // false with a message on standard error when they cannot start. With
    // a descriptor limit, the connection limit leaves room for the
    // descriptors open once the loops are made (and for refusing a
    // connection on each loop); a limit that leaves none fails.
    bool start(std::vector<listener> &listeners, size_t descriptor_limit = SIZE_MAX);
    // Stops: no more connections are accepted and the listeners are
    // closed; requests queued for a worker get the busy answer, idle
    // connections close at once, requests being read get a second and
    // answers under way the grace period. True once every connection has
    // ended and the workers are done; false when a request still runs
    // half a second past the grace period (the group cannot be destroyed
    // then: the process must end).
    bool stop(std::vector<listener> &listeners);

    // Serves one connected socket on the calling thread, on the first
    // loop (opened without listeners), until it ends.
    void serve_one(int fd, const protocol &proto, std::string peer);

    // loop_host. A place for one more connection from peer: false when
    // --max-connections are open already, or --max-connections-per-peer
    // from that address.
    bool reserve(const std::string &peer) override;
    void release(const std::string &peer) override;
    // A worker runs the request; one that the pool gives back unstarted
    // (a stop) goes back to its loop for the busy answer.
    bool submit(connection *c, event_loop *from) override;
    // In turn.
    event_loop *next_loop() override
    {
        return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()].get();
    }
    void listeners_released() override;

private:
    void loop_ended();

    const session_env &env_;
    // The server's one stop flag: set once, before the loops are told.
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<event_loop>> loops_;
    std::vector<std::thread> threads_;
    worker_pool pool_;
    size_t max_connections_;
    const size_t max_per_peer_;
    std::atomic<size_t> open_{0};
    std::atomic<size_t> next_{0};
    peer_counts peers_;
    std::mutex mu_;
    std::condition_variable cv_;
    size_t released_ = 0;  // loops that have let go of the listeners
    size_t ended_ = 0;     // loops whose threads are done
};

}  // namespace serve

#endif
