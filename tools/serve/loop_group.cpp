// The event loops and the worker pool together: start, stop with a grace
// period, the connection counts and the hand-over to the pool.
#include "loop_group.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "descriptors.h"

namespace serve {
namespace {

// How long past the grace period a stop waits for requests still running.
constexpr int kStopSlackMs = 500;

}  // namespace

loop_group::loop_group(const session_env &env, int loops, int workers, size_t queue_limit,
                       size_t max_connections)
    : env_(env), pool_(workers, queue_limit), max_connections_(max_connections),
      max_per_peer_(env.cfg.max_connections_per_peer)
{
    for (int i = 0; i < loops; ++i)
        loops_.push_back(std::make_unique<event_loop>(*this, env_, stopping_));
}

loop_group::~loop_group()
{
    for (std::thread &t : threads_)
        if (t.joinable())
            t.join();
    pool_.stop();
}

bool loop_group::start(std::vector<listener> &listeners, size_t descriptor_limit)
{
    for (auto &loop : loops_)
        if (!loop->open(listeners))
            return false;
    if (descriptor_limit != SIZE_MAX) {
        const size_t used = open_descriptors();
        const size_t room = connection_room(descriptor_limit, used, loops_.size());
        if (room == 0) {
            std::fprintf(stderr,
                         "quilan-serve: the descriptor limit (%zu) leaves no room for "
                         "connections (%zu open, %zu loops)\n",
                         descriptor_limit, used, loops_.size());
            return false;
        }
        max_connections_ = std::min(max_connections_, room);
    }
    for (auto &loop : loops_)
        threads_.emplace_back([this, l = loop.get()] {
            l->run();
            loop_ended();
        });
    return true;
}

bool loop_group::stop(std::vector<listener> &listeners)
{
    const auto hard_end = std::chrono::steady_clock::now() +
                          std::chrono::seconds(env_.cfg.grace_period_s) +
                          std::chrono::milliseconds(kStopSlackMs);
    stopping_.store(true);
    for (auto &loop : loops_)
        loop->request_stop();
    // Requests that no worker has started are answered busy by their loops.
    pool_.close();
    {
        // Every loop lets go of the listeners before they are closed, so
        // that no loop accepts on a closed (or reused) descriptor.
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return released_ == loops_.size(); });
    }
    close_listeners(listeners);
    {
        // A loop ends once its last connection has; a connection that a
        // worker holds ends only when its request has run.
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_until(lock, hard_end, [this] { return ended_ == loops_.size(); }))
            return false;
    }
    for (std::thread &t : threads_)
        t.join();
    threads_.clear();
    pool_.stop();
    return true;
}

void loop_group::serve_one(int fd, const protocol &proto, std::string peer)
{
    std::vector<listener> none;
    if (loops_.empty() || !loops_.front()->open(none)) {
        ::close(fd);
        return;
    }
    loops_.front()->serve_one(fd, proto, std::move(peer));
}

void loop_group::listeners_released()
{
    std::lock_guard<std::mutex> lock(mu_);
    ++released_;
    cv_.notify_all();
}

void loop_group::loop_ended()
{
    std::lock_guard<std::mutex> lock(mu_);
    ++ended_;
    cv_.notify_all();
}

bool loop_group::reserve(const std::string &peer)
{
    size_t n = open_.fetch_add(1, std::memory_order_relaxed);
    if (n < max_connections_ && (max_per_peer_ == 0 || peers_.add(peer, max_per_peer_)))
        return true;
    open_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void loop_group::release(const std::string &peer)
{
    if (max_per_peer_ != 0)
        peers_.remove(peer);
    open_.fetch_sub(1, std::memory_order_relaxed);
}

bool loop_group::submit(connection *c, event_loop *from)
{
    return pool_.submit([c, from](bool run) {
        if (run)
            c->exchange->execute(*c);
        else
            from->refuse_unstarted(c);
    });
}

}  // namespace serve
