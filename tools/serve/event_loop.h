// One event-loop thread: an epoll set holding the listeners (shared with
// the other loops) and the connections this loop accepted, a timer heap
// of their deadlines, and a mailbox through which workers hand
// connections back. Accepting, TLS handshakes, reading request heads and
// bodies, login waits and idle connections happen here; a complete request
// runs here when its cost is bounded by construction (bounded_calls.h),
// else it goes to the worker pool. The loop knows no protocol: each
// listener carries its protocol's table (session.h), each connection the
// session that the table made, and the sessions reach the loop through
// loop_port.
#ifndef QN_SERVE_EVENT_LOOP_H
#define QN_SERVE_EVENT_LOOP_H

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "connection.h"
#include "listener.h"
#include "loop_port.h"
#include "session_env.h"
#include "timer_heap.h"

namespace serve {

class event_loop;

// What a loop asks of the group it belongs to (loop_group).
class loop_host {
public:
    // A place for one more connection from peer; false when there is none.
    virtual bool reserve(const std::string &peer) = 0;
    virtual void release(const std::string &peer) = 0;
    // The loop that takes the next accepted connection.
    virtual event_loop *next_loop() = 0;
    // Queues the connection's complete request for a worker; false when
    // the queue is full or closed.
    virtual bool submit(connection *c, event_loop *from) = 0;
    // The loop has stopped watching the listeners.
    virtual void listeners_released() = 0;

protected:
    ~loop_host() = default;
};

class event_loop final : public loop_port {
public:
    // stop is the server's one stop flag, set before request_stop.
    event_loop(loop_host &host, const session_env &env, const std::atomic<bool> &stop);
    ~event_loop();
    event_loop(const event_loop &) = delete;
    event_loop &operator=(const event_loop &) = delete;

    // Creates the epoll set and the mailbox and adds the listeners; false
    // with a message on standard error when that fails.
    bool open(std::vector<listener> &listeners);
    // Runs until asked to stop and every connection has ended.
    void run();
    // Any thread: ends accepting, closes idle connections and gives the
    // others until the grace deadline (see loop_group::stop).
    void request_stop() { post(nullptr, message::stop); }
    // Any thread: the worker pool gives back a dispatched request that it
    // never started; it gets the busy answer.
    void refuse_unstarted(connection *c) { post(c, message::refuse); }
    // Any thread: takes on a socket accepted (and counted) elsewhere.
    void adopt(int fd, const listener *l, std::string peer);

    // Serves one connected socket on the calling thread until it ends,
    // without listeners (the fuzz target's way in).
    void serve_one(int fd, const protocol &proto, std::string peer);

    // loop_port.
    const session_env &env() const override { return env_; }
    bool stopping() const override { return stop_.load(std::memory_order_relaxed); }
    int64_t now() const override { return now_; }
    void enter(connection &c, conn_phase phase, int64_t deadline) override;
    void answer(connection &c, follow_up after) override;
    void answer_at(connection &c, follow_up after, int64_t at) override;
    void dispatch(connection &c, bool bounded) override;
    bool hold(connection &c, int64_t until) override;
    void close(connection &c) override;
    void finish(connection &c, follow_up after) override;

private:
    enum class message {
        resume,
        write,
        close,
        drain,
        stop,
        adopt,
        refuse
    };
    struct mail {
        mail(connection *conn, message m) : c(conn), what(m) {}
        connection *c;
        message what;
        // adopt: a socket another loop accepted, and its listener.
        int fd = -1;
        const listener *from = nullptr;
        std::string peer;
    };
    struct listener_entry : pollable {
        listener_entry() : pollable(entry_kind::listener) {}
        listener *socket = nullptr;
        bool registered = false;
    };

    void post(mail m);
    void post(connection *c, message what) { post(mail{c, what}); }
    void on_mail();
    void on_listener(listener_entry &l);
    void on_connection(connection &c, uint32_t events);
    void progress(connection &c);
    void read_input(connection &c);
    // Runs a dispatched request here, or refuses it when the worker queue
    // is full (true: the connection is still the loop's), or passes the
    // connection to the worker pool (false: the loop does not touch it
    // again until it comes back).
    bool hand_over(connection &c);
    size_t take(connection &c, const char *data, size_t n);
    void input_end(connection &c, bool timed_out);
    // The end of conn_phase::writing: --read-timeout after the last bytes
    // went, and no later than the answer read at --min-send-rate after a
    // first --read-timeout.
    int64_t write_deadline(const connection &c) const;
    void continue_write(connection &c);
    void after_answer(connection &c);
    // The end of a held phase: the answer goes out or the session goes on.
    void release(connection &c);
    // The latest deadline of a phase once the server is stopping:
    // answers under way get the grace period, requests being read and
    // waits a short part of it.
    int64_t stop_limit(conn_phase phase) const;
    void run_timers();
    void begin_stop();
    void register_listener(listener_entry &l);
    void unregister_listener(listener_entry &l);
    void link(connection *c);
    void unlink(connection *c);
    void refuse(const listener &l, int fd);
    // Takes an accepted socket on as a connection (TLS when ctx is set).
    void add(int fd, SSL_CTX *ctx, const protocol &proto, std::string peer);
    bool stop_begun() const { return grace_end_ != INT64_MAX; }

    loop_host &host_;
    const session_env &env_;
    const std::atomic<bool> &stop_;
    int epoll_ = -1;
    int wake_ = -1;  // eventfd of the mailbox
    pollable wake_entry_{pollable::entry_kind::wake};
    std::vector<listener_entry> listeners_;
    int64_t listeners_resume_at_ = 0;  // after running out of descriptors
    bool listeners_paused_ = false;

    std::mutex mail_mu_;
    std::vector<mail> mail_, mail_work_;

    timer_heap timers_;
    connection *conns_ = nullptr;  // every open connection
    size_t live_ = 0;
    std::vector<connection *> closed_;  // freed once the events in hand are done
    int64_t now_ = 0;
    bool until_empty_ = false;  // serve_one: return once no connection is left
    // Once the loop has begun to stop: the ends of answers and of reading.
    int64_t grace_end_ = INT64_MAX;
    int64_t read_end_ = INT64_MAX;
    char scratch_[64 * 1024];
};

}  // namespace serve

#endif
